#!/usr/bin/env bash
# The Debian package as an operator gets it: built by scripts/package,
# unpacked into a scratch root, and used from there: the binary runs, the
# manual pages render, bash completes from the installed file, systemd
# accepts the installed units, and lintian finds no error.
# Every check runs; the test fails if any did, naming each.
#   install_test.sh            the package as released (scripts/package's own
#                              Release build)
#   install_test.sh BINARY     the package of a tolvo built elsewhere (ctest
#                              passes the test build's, which costs no build)
set -uo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
started=$SECONDS
work=$(mktemp -d "${TMPDIR:-/tmp}/tolvo-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

for tool in dpkg-deb lintian man systemd-analyze bash gzip; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done

package_args=(--out "$work")
[[ $# -gt 0 ]] && package_args+=(--binary "$1")
deb=$("$src/scripts/package" "${package_args[@]}" 2>"$work/package.log" | tail -n 1)
if [[ ! -f "$deb" ]]; then
  cat "$work/package.log" >&2
  echo "FAIL: scripts/package built no package" >&2
  exit 1
fi
echo "package: $deb ($((SECONDS - started)) s to build)"
[[ "$(basename "$deb")" =~ ^tolvo_[0-9]+\.[0-9]+\.[0-9]+-[0-9]+_$(dpkg --print-architecture)\.deb$ ]] ||
  fail "package file name: $(basename "$deb")"

root=$work/root
dpkg-deb -x "$deb" "$root" || { echo "FAIL: dpkg-deb -x" >&2; exit 1; }
tolvo=$root/usr/bin/tolvo

# --- control: what the program loads and runs
depends=$(dpkg-deb -f "$deb" Depends)
[[ "$depends" =~ (^|, )libc6\ \(\>=\ [0-9.]+\) ]] || fail "Depends lacks libc6 with a version: $depends"
[[ "$depends" =~ (^|, )libcurl4( |,|$) ]] || fail "Depends lacks libcurl4, which tolvo loads: $depends"
recommends=$(dpkg-deb -f "$deb" Recommends)
for program in git zstd; do
  [[ "$recommends" =~ (^|, )$program(,|$) ]] || fail "Recommends lacks $program: $recommends"
done
# Installing must not enable or start anything.
dpkg-deb -e "$deb" "$work/control"
for script in preinst postinst prerm postrm; do
  [[ ! -e "$work/control/$script" ]] || fail "the package has a $script script"
done

# --- the binary
help=$("$tolvo" --help 2>&1) || fail "tolvo --help exited $?"
[[ "$help" == *$'Usage:\n  tolvo [command]'* && "$help" == *"dispatcher"* ]] ||
  fail "tolvo --help printed no usage: $help"

# --- manual pages: exactly one per command path, each rendering cleanly
man1=$root/usr/share/man/man1
declare -A expected=()
walk() { # words of a command path
  local name=$1
  shift
  expected["$name.1.gz"]=1
  local sub
  while IFS=$'\t' read -r sub _; do
    [[ -n "$sub" ]] && walk "$name-$sub" "$@" "$sub"
  done < <("$tolvo" __complete "$@" "")
}
walk tolvo
for page in tolvo.1.gz tolvo-pr-create.1.gz tolvo-dispatcher-run.1.gz tolvo-agent-wakeup.1.gz; do
  [[ -n "${expected[$page]:-}" ]] || fail "no command behind $page"
done
for page in "${!expected[@]}"; do
  [[ -f "$man1/$page" ]] || fail "missing manual page $page"
done
for file in "$man1"/*; do
  page=$(basename "$file")
  [[ -n "${expected[$page]:-}" ]] || fail "manual page $page names no command"
  gzip -t "$file" || fail "$page is no gzip file"
  warnings=$(LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l "$file" 2>&1 >/dev/null)
  [[ -z "$warnings" ]] || fail "man warns about $page: $warnings"
done
rendered=$(LC_ALL=C.UTF-8 MANWIDTH=120 man -l "$man1/tolvo-pr-create.1.gz" 2>&1)
for text in "tolvo-pr-create - Create a pull request" "tolvo pr create [flags]" "OPTIONS"; do
  [[ "$rendered" == *"$text"* ]] || fail "tolvo-pr-create(1) lacks \"$text\": $rendered"
done
# Every flag that help shows, with its help text.
while IFS= read -r line; do
  flag=$(grep -o -- '--[a-z0-9-]*' <<<"$line" | head -n 1)
  text=$(sed -E 's/^ *(-[a-zA-Z], )?--[a-z0-9-]+( [a-zA-Z]+)? +//' <<<"$line")
  [[ "$rendered" == *"$flag"* ]] || fail "tolvo-pr-create(1) lacks $flag"
  [[ "$rendered" == *"$text"* ]] || fail "tolvo-pr-create(1) lacks the help of $flag: $text"
done < <("$tolvo" pr create --help | grep -E '^ +(-[a-zA-Z], )?--[a-z]')

# --- completions where the shells look for them
bash_file=$root/usr/share/bash-completion/completions/tolvo
zsh_file=$root/usr/share/zsh/vendor-completions/_tolvo
fish_file=$root/usr/share/fish/vendor_completions.d/tolvo.fish
# zsh's compinit only loads a file whose first line is #compdef.
[[ "$(head -n 1 "$zsh_file" 2>/dev/null)" == "#compdef tolvo" ]] || fail "$zsh_file is no zsh completion"
grep -q '^complete -c tolvo ' "$fish_file" 2>/dev/null || fail "$fish_file is no fish completion"
complete_bash() { # the words of a command line, the last one being typed
  PATH="$root/usr/bin:/usr/bin:/bin" bash --norc --noprofile -c '
    source "$1" || exit 1
    shift
    spec=$(complete -p tolvo) || exit 1
    fn=$(sed -E "s/.* -F ([^ ]+) .*/\1/" <<<"$spec")
    COMP_WORDS=(tolvo "$@")
    COMP_CWORD=$#
    COMP_LINE="tolvo $*"
    COMP_POINT=${#COMP_LINE}
    "$fn" tolvo "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}"' bash "$bash_file" "$@"
}
while IFS='|' read -r line want; do
  # shellcheck disable=SC2086
  got=$(complete_bash $line | paste -sd ' ')
  [[ "$got" == "$want" ]] || fail "bash completes \"tolvo $line\" to \"$got\", not \"$want\""
done <<'EOF'
dispat|dispatcher
dispatcher r|run
pr create --ti|--title
agent d|deregister done
EOF

# --- systemd units, verified inside the scratch root, so that ExecStart
# must name the installed binary and Documentation= an installed manual page;
# systemd's own targets are copied in.
units=$root/lib/systemd/system
for unit in tolvo-dispatcher.service tolvo-wakeup@.service; do
  [[ -f "$units/$unit" ]] || fail "missing unit $unit"
  grep -q '^ExecStart=/usr/bin/tolvo ' "$units/$unit" || fail "$unit does not run /usr/bin/tolvo"
done
[[ ! -e "$root/etc/systemd" ]] || fail "the package enables units under /etc/systemd"
for target in /lib/systemd/system/*.target /lib/systemd/system/*.slice; do
  [[ -e "$units/$(basename "$target")" ]] || cp -P "$target" "$units/"
done
verify=$(MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" tolvo-dispatcher.service tolvo-wakeup@1.service 2>&1)
status=$?
[[ $status -eq 0 && -z "$verify" ]] || fail "systemd-analyze verify (exit $status): $verify"

# --- lintian: no error; warnings are listed
lintian_out=$(lintian --fail-on error "$deb" 2>&1)
status=$?
[[ -n "$lintian_out" ]] && printf 'lintian:\n%s\n' "$lintian_out"
[[ $status -eq 0 ]] || fail "lintian exited $status"
grep -q '^E: ' <<<"$lintian_out" && fail "lintian reports errors"

echo "package test: $((SECONDS - started)) s, $failures failure(s)"
[[ $failures -eq 0 ]]
