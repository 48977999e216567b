// Validates every object of the given YAML files against the Kubernetes
// API's own OpenAPI schema, with the kubernetes-models class of its
// apiVersion and kind. Prints one line per fault ("FILE: Kind/name: /field
// message") and exits 1 when there is any; an object whose apiVersion and
// kind name no class is a fault too, so a typo there cannot slip through.
//
//   NODE_PATH=<cache>/node_modules node validate-manifests.js deploy/kubernetes/*.yaml
'use strict';

const fs = require('fs');
const yaml = require('js-yaml');

// "apps/v1" and "v1" (the core group) are folders of kubernetes-models.
const kApiVersion = /^([a-z0-9]([a-z0-9.-]*[a-z0-9])?\/)?v[0-9]+((alpha|beta)[0-9]+)?$/;
const kKind = /^[A-Z][A-Za-z0-9]*$/;

function modelClass(apiVersion, kind) {
  if (typeof apiVersion !== 'string' || !kApiVersion.test(apiVersion) ||
      typeof kind !== 'string' || !kKind.test(kind)) {
    return null;
  }
  let module;
  try {
    module = require(`kubernetes-models/${apiVersion}/${kind}`);
  } catch (e) {
    // A name the package lacks, whether as a file or in its exports map.
    if (e.code === 'MODULE_NOT_FOUND' || e.code === 'ERR_PACKAGE_PATH_NOT_EXPORTED') return null;
    throw e;
  }
  const model = module[kind];
  if (!model || model.apiVersion !== apiVersion || model.kind !== kind) return null;
  return model;
}

function faultsOf(object) {
  if (object === null || typeof object !== 'object' || Array.isArray(object)) {
    return ['not a mapping'];
  }
  const model = modelClass(object.apiVersion, object.kind);
  if (!model) return [`unknown apiVersion/kind ${object.apiVersion}/${object.kind}`];
  try {
    new model(object).validate();
  } catch (e) {
    if (!Array.isArray(e.errors)) return [e.message];
    return e.errors.map((err) => {
      const where = err.instancePath || '/';
      const missing = err.params && err.params.missingProperty;
      return missing ? `${where} must have ${missing}` : `${where} ${err.message}`;
    });
  }
  return [];
}

let objects = 0;
let faults = 0;
for (const file of process.argv.slice(2)) {
  let docs;
  try {
    docs = yaml.loadAll(fs.readFileSync(file, 'utf8'));
  } catch (e) {
    console.error(`${file}: ${e.message}`);
    ++faults;
    continue;
  }
  for (const doc of docs) {
    if (doc === null || doc === undefined) continue;
    ++objects;
    const name = (doc.metadata && doc.metadata.name) || '(no name)';
    for (const fault of faultsOf(doc)) {
      console.error(`${file}: ${doc.kind}/${name}: ${fault}`);
      ++faults;
    }
  }
}
if (objects === 0) {
  console.error('no objects to validate');
  process.exit(1);
}
console.log(`${objects} objects checked, ${faults} faults`);
process.exit(faults === 0 ? 0 : 1);
