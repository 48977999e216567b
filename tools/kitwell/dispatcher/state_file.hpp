// The dispatcher's state file: the slots' assignments and the queue, kept
// across restarts. The format is JSON, written whole and atomically.
#pragma once

#include "common/wakeup_protocol.hpp"
#include "dispatcher/kept_text.hpp"
#include "dispatcher/log.hpp"
#include "dispatcher/progress.hpp"
#include "dispatcher/slot_table.hpp"
#include "platform/errors.hpp"
#include "platform/json.hpp"
#include "platform/mutex.hpp"

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo {

// What the file holds; encoding and decoding are pure, so tests can pin the
// format.
struct DispatcherState {
  std::map<std::string, SlotState> slots;  // only the persisted fields are used
  std::vector<QueuedWork> queue;
  // The comments that follow the requests; written only when set, so that a
  // dispatcher without progress comments writes the file as it always has.
  std::optional<ProgressComments> progress;
  // Decoding: the records left out because they could not be read, each
  // with why ("slot \"a\": ...", "queued item 3: ..."). Never encoded.
  std::vector<std::string> dropped;
};
std::string encodeState(const DispatcherState& state);

// Each slot's record as the last save wrote it, so that the next one formats
// only the slots whose persisted fields changed (the time is the costly
// part, and with hundreds of slots most of them stand still).
class SlotRecordCache {
 public:
  // The record of the slot at `index` in the table's order, at the depth
  // the file holds slots. Kept by position rather than by name: a long
  // table would otherwise cost a lookup per slot on every save, and the
  // record holds only the fields compared, not the name.
  const std::string& text(std::size_t index, const SlotState& slot);

 private:
  struct Entry {
    SlotStatus status = SlotStatus::Free;
    std::int64_t assignedIssue = 0;
    std::string assignedRepo;
    platform::Time assignedAt;
    std::int64_t openedPR = 0;
    std::string text;
  };
  std::vector<Entry> entries_;
};

// Writes the same text as encodeState straight into a buffer, record by
// record, so that a saver can write the table's own records without copying
// them into a DispatcherState first. Call slots(), then queued() for each
// waiting request, oldest first, then progress() if kept, then finish().
class StateWriter {
 public:
  // Appends to out.
  explicit StateWriter(std::string& out);
  // With a cache, the slots' records are taken from it.
  void slots(const std::map<std::string, SlotState>& slots, SlotRecordCache* cache = nullptr);
  void queued(const QueuedWork& work);
  void progress(const ProgressComments& progress);
  void finish();

 private:
  void endQueue();

  std::string& out_;
  bool queueOpen_ = false;
  bool queueDone_ = false;
};
// The same text as StateWriter, as pieces for one writev: the slots and
// what follows the queue in buffers of its own, each queued record the text
// the queue keeps with it, by reference. Nothing of the queue is copied: a
// saver fills it under the lock that guards the table, writes it after
// letting go of that lock (StateFile::savePieces) while the table keeps the
// texts (SlotTable::holdTexts), then clears it. The buffers stay for the
// next save. Call slots(), queued() for each waiting request, oldest first,
// progress() if kept, then finish().
class StatePieces {
 public:
  void slots(const std::map<std::string, SlotState>& slots, SlotRecordCache* cache = nullptr);
  // The record's text as the file holds it is made into `kept` when that is
  // empty, and taken from it otherwise.
  void queued(const QueuedWork& work, KeptText& kept);
  void progress(const ProgressComments& progress);
  void finish();

  // In file order; valid until the next call.
  std::span<const std::string_view> pieces() const { return views_; }
  // Forgets the records, keeps the buffers.
  void clear();

 private:
  void endQueue();

  bool queueDone_ = false;
  std::string head_;  // the slots and, once a record came, the queue's opening
  std::string tail_;
  std::vector<std::string_view> views_;  // head_, the records, tail_ once finished
};

// A document that is not a JSON object with "slots" an object and "queue"
// an array (or null) is an error; a slot or queued item that cannot be read
// is left out and named in `dropped`, so one bad record costs only itself.
Result<DispatcherState> decodeState(std::string_view text);
// The general path decodeState takes for any document its fast path for a
// long queue does not: the whole text through the JSON parser. Every result
// of decodeState is this one's; tests compare the two.
Result<DispatcherState> decodeStateByTree(std::string_view text);
// decodeState's fast path alone: the state where it reads the text itself,
// nothing where it leaves the text to decodeStateByTree.
std::optional<DispatcherState> decodeStateFastPath(std::string_view text);
// The persisted fields of one slot, in file order; /slots shows the same.
platform::OrderedJson persistedSlotJson(const SlotState& slot);

// One state file; an empty path turns persistence off. Failures are logged,
// never returned: the service runs on without its file.
class StateFile {
 public:
  StateFile(std::string path, LogSink log);

  bool enabled() const { return !path_.empty(); }

  // Writes are one at a time: the caller takes the snapshot it saves under
  // this lock, so a later snapshot is never overwritten by an earlier one.
  platform::Mutex& saveLock() RETURN_CAPABILITY(saveMu_) { return saveMu_; }
  // The temporary is synced before the rename and the directory after it,
  // so a crash at any moment leaves either the old state or the new one
  // whole. The file is the owner's only: it holds the text of requests. A
  // failure is logged and returned; the previous file stays whole.
  Status save(const DispatcherState& state) REQUIRES(saveMu_);
  // The same for a text already encoded (StateWriter).
  Status saveText(std::string_view text) REQUIRES(saveMu_);
  // The same for a text in pieces (StatePieces).
  Status savePieces(std::span<const std::string_view> pieces) REQUIRES(saveMu_);

  // The saved state; nothing when there is no file (or persistence is off),
  // and nothing when it cannot be read or decoded, in which case it is moved
  // aside first, so that the next save cannot overwrite what a person might
  // still recover from it. A file with some records that cannot be read is
  // moved aside too, and its good records are returned.
  std::optional<DispatcherState> load();

 private:
  // Returns the text that ends the log line.
  std::string keepAside();

  const std::string path_;
  const LogSink log_;
  platform::Mutex saveMu_;
  // Where a save's pieces are gathered before they are written, kept from
  // save to save: a buffer of one run, without page faults or memory that
  // grows with the queue.
  std::string gathered_ GUARDED_BY(saveMu_);
};

}  // namespace tolvo
