/*
 * Implements the Python Sender type, which turns fact dicts into wire packets. It compresses each
 * fact with the compressor taken at __init__, fuses it against the templates of its context, and
 * frames it. send reads the dict into a record with the GIL held, then locks the context state
 * only for the registry call. A fact too long for a record is compressed to text first and then
 * sent through prepare_fact and send_prepared. send_many reads and checks every item into a
 * FactBatch with the GIL, then releases it. It writes all records, locks the context once, sends
 * each one, writes the deferred device files together, and builds the result list. The key-frame
 * time comes from one clock call per send or send_many.
 */
#include "sender.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "args.h"
#include "context_keys.h"
#include "compressor/compressor_table.h"
#include "compressor/fact_record_writer.h"
#include "compressor/fact_text_writer.h"
#include "dict_fact_reader.h"
#include "errors.h"
#include "module_state.h"
#include "py_ref.h"
#include "requests/send_record.h"
#include "contexts/context_cache.h"
#include "contexts/context_keys.h"
#include "scratch.h"

namespace vm::py {

namespace {

// Instance layout. The C++ members are built in place by sender_new and destroyed in
// sender_dealloc. The two PyObject pointers are owned references that the GC slots visit.
struct SenderObject {
  PyObject_HEAD
  // Set once by __init__ and never changed: the GIL-free part of send_many reads them.
  bool bound;
  PyObject* compressor_object;  // the tavkin.Compressor given, for the `compressor` attribute
  // The shared handle that acquire_compressor returns. Holding it keeps the compressor usable
  // after the Compressor object is closed.
  std::shared_ptr<const FactCompressor> compressor;
  // The context number whose shared state and lock context_state_for returns.
  std::uint64_t ctx_id;
  // Empty when no registry directory is passed on to the send calls.
  std::optional<std::string> root;
  PyObject* clock;  // the key frames' clock, or null
  KeyFrameRule keyframes;  // counted by the library, per device of the context
  bool state_check;
  bool template_edits;
};

// The cast is valid because PyObject_HEAD comes first.
SenderObject* as_sender(PyObject* self) { return reinterpret_cast<SenderObject*>(self); }

// A view into root, valid because root is fixed after __init__.
std::optional<std::string_view> root_of(const SenderObject* s) {
  if (!s->root) return std::nullopt;
  return std::string_view(*s->root);
}

// Gives every field a value before __init__ runs, so dealloc, clear and the getters work on an
// unbound sender.
PyObject* sender_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  SenderObject* s = as_sender(self);
  s->bound = false;
  s->compressor_object = nullptr;
  new (&s->compressor) std::shared_ptr<const FactCompressor>();
  s->ctx_id = 0;
  new (&s->root) std::optional<std::string>();
  s->clock = nullptr;
  s->state_check = true;
  s->template_edits = false;
  s->keyframes = KeyFrameRule{};
  return self;
}

int sender_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));  // a heap type: its instances hold it
  Py_VISIT(as_sender(self)->compressor_object);
  Py_VISIT(as_sender(self)->clock);
  return 0;
}

// Py_CLEAR nulls each field before dropping it. The compressor getter and keyframe_now already
// treat null as absent.
int sender_clear(PyObject* self) {
  Py_CLEAR(as_sender(self)->compressor_object);
  Py_CLEAR(as_sender(self)->clock);
  return 0;
}

// Untracked first, so the collector never visits an object being torn down. The C++ members are
// destroyed by hand, matching sender_new.
void sender_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  sender_clear(self);
  SenderObject* s = as_sender(self);
  s->compressor.~shared_ptr();
  s->root.~optional();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// The key-frame settings: every (None or an int >= 1), seconds (None or a number > 0) and
// the clock (None for time.monotonic, else a callable giving seconds).
bool read_keyframes(PyObject* every_object, PyObject* seconds_object, PyObject* clock_object, std::uint64_t& every,
                    double& seconds, Ref& clock) {
  // bool is excluded and non-ints map to 0. A negative int makes PyLong_AsUnsignedLongLong set
  // OverflowError and return all ones, which is caught here. For example, keyframe_every=0, -3 or
  // True each raise ValueError, while 5 stores 5.
  if (every_object != Py_None) {
    const unsigned long long v =
        PyLong_Check(every_object) && !PyBool_Check(every_object) ? PyLong_AsUnsignedLongLong(every_object) : 0;
    if (v == 0 || (v == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      PyErr_Clear();
      PyErr_Format(PyExc_ValueError, "keyframe_every must be None or an int of at least 1, not %R", every_object);
      return false;
    }
    every = v;
  }
  if (seconds_object != Py_None) {
    // bool becomes -1.0 so it is rejected. PyFloat_AsDouble accepts ints and objects with
    // __float__. The !(seconds > 0) test also rejects NaN, because every comparison with NaN is
    // false.
    seconds = PyBool_Check(seconds_object) ? -1.0 : PyFloat_AsDouble(seconds_object);
    if (seconds == -1.0 && PyErr_Occurred()) PyErr_Clear();
    if (!(seconds > 0)) {
      PyErr_Format(PyExc_ValueError, "keyframe_seconds must be None or a number above 0, not %R", seconds_object);
      return false;
    }
    // time.monotonic is looked up only when seconds is given without a clock. The early return
    // skips the callable check, which monotonic does not need.
    if (clock_object == Py_None) {
      Ref time_module(PyImport_ImportModule("time"));
      if (!time_module) return false;
      clock.reset(PyObject_GetAttrString(time_module.get(), "monotonic"));
      return static_cast<bool>(clock);
    }
  }
  // A clock given without seconds is still kept, but only its callability is checked.
  if (clock_object != Py_None) {
    if (!PyCallable_Check(clock_object)) {
      PyErr_Format(PyExc_TypeError, "clock must be callable, not %s", Py_TYPE(clock_object)->tp_name);
      return false;
    }
    // clock takes a reference of its own, which __init__ later moves into s->clock.
    clock.reset(Py_NewRef(clock_object));
  }
  return true;
}

// The key frames' time of a call; false with an exception set when the clock fails.
bool keyframe_now(const SenderObject* s, double& now) {
  // now stays 0 when there is no clock or the key-frame rule is off, and the clock is not called
  // then. If the clock returns something that is not a number, the exception PyFloat_AsDouble sets
  // is left in place.
  now = 0;
  if (s->clock == nullptr || !s->keyframes.enabled()) return true;
  Ref value(PyObject_CallNoArgs(s->clock));
  if (!value) return false;
  now = PyFloat_AsDouble(value.get());
  return !(now == -1.0 && PyErr_Occurred());
}

// Keys are fetched with context_keys on every call and not stored in the sender.
SendOptions options_of(const SenderObject* s, bool full, double now) {
  return SendOptions{.force_full = full,
                     .state_check = s->state_check,
                     .template_edits = s->template_edits,
                     .key_frames = s->keyframes,
                     .now = now,
                     .keys = context_keys(s->ctx_id)};
}

// With the context's lock held: one fact record sent, its key frame forced when due.
SendResult send_one(SenderObject* s, TemplateRegistry& registry, std::uint32_t aid, bool full, std::string_view record,
                    double now, DeferredSaves* deferred, std::string& out) {
  return send_record(registry, *s->compressor, DeviceId{aid}, options_of(s, full, now), as_bytes(record), {},
                     root_of(s), deferred, out);
}

// With the context's lock held: a fact of a batch whose record cannot be written (a text
// of 4 GiB), sent from its compact text.
SendResult send_from_text(SenderObject* s, TemplateRegistry& registry, std::uint32_t aid, bool full,
                          FactBatch::Reader& reader, double now, DeferredSaves* deferred, std::string& out) {
  // The thread_local buffers are reused between calls on one thread. This runs without the GIL
  // inside send_items, so no Python code can reach them meanwhile.
  thread_local std::string text;
  thread_local PreparedFact prepared;
  text.clear();
  // Any failure to compress from the batch is reported as malformed_record. A prepare_fact outcome
  // other than packet is returned unchanged.
  if (!compress_fact_from(*s->compressor, reader, text)) return SendResult::malformed_record;
  const SendResult ready = prepare_fact(text, prepared);
  if (ready != SendResult::packet) return ready;
  return send_prepared(registry, DeviceId{aid}, options_of(s, full, now), text, prepared, root_of(s), deferred, out);
}

// compressor is the only required argument and may be positional; the rest are keyword-only. All
// checks and the compressor lookup come before any field is written, so a failed __init__ leaves
// the sender unbound.
int sender_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"compressor", "ctx_id", "registry_root", "keyframe_every",
                                   "keyframe_seconds", "clock", "state_check", "template_edits", "keys", nullptr};
  PyObject* compressor_object;
  PyObject* ctx_object = nullptr;
  PyObject* root_object = Py_None;
  PyObject* every_object = Py_None;
  PyObject* seconds_object = Py_None;
  PyObject* clock_object = Py_None;
  int state_check = 1;
  int template_edits = 0;
  PyObject* keys_object = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOOOOppO:Sender", const_cast<char**>(keywords),
                                   &compressor_object, &ctx_object, &root_object, &every_object, &seconds_object,
                                   &clock_object, &state_check, &template_edits, &keys_object))
    return -1;
  SenderObject* s = as_sender(self);
  if (s->bound) {
    PyErr_SetString(PyExc_TypeError, "a Sender is initialized once");
    return -1;
  }
  std::uint64_t ctx_id = 0;
  if (ctx_object != nullptr && !read_ctx_id(ctx_object, ctx_id)) return -1;
  std::optional<std::string> root;
  if (!read_registry_root(root_object, root)) return -1;
  std::uint64_t every = 0;
  double seconds = 0;
  Ref clock;
  if (!read_keyframes(every_object, seconds_object, clock_object, every, seconds, clock)) return -1;
  if (!give_context_keys(self, ctx_id, keys_object)) return -1;
  // The handle attribute is read as an unsigned integer. A negative or non-integer value fails
  // with the conversion's error.
  Ref handle_object(PyObject_GetAttrString(compressor_object, "handle"));
  if (!handle_object) return -1;
  const unsigned long long handle = PyLong_AsUnsignedLongLong(handle_object.get());
  if (handle == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return -1;
  auto compressor = acquire_compressor(CompressorHandle{handle});
  // acquire_compressor answers empty for a closed compressor, which becomes TavkinError.
  if (!compressor) {
    PyErr_SetString(errors_of(self).tavkin_error, "the compressor is closed");
    return -1;
  }
  // A reference is taken because compressor_object is owned and later released by sender_clear.
  Py_INCREF(compressor_object);
  s->compressor_object = compressor_object;
  s->compressor = std::move(compressor);
  s->ctx_id = ctx_id;
  s->root = std::move(root);
  s->clock = clock.release();
  s->keyframes = KeyFrameRule{every, seconds};
  s->state_check = state_check != 0;
  s->template_edits = template_edits != 0;
  // Set last, so bound true means every other field is final.
  s->bound = true;
  return 0;
}

bool check_bound(const SenderObject* s) {
  if (s->bound) return true;
  PyErr_SetString(PyExc_TypeError, "the Sender was not initialized");
  return false;
}

// The packet outcome of a single send as its Python result.
PyObject* send_result(PyObject* self, SendResult outcome, const std::string& packet) {
  // Only packet gives bytes. Each other outcome raises, and no_packet falls through to the
  // TavkinError below.
  switch (outcome) {
    case SendResult::packet:
      return PyBytes_FromStringAndSize(packet.data(), static_cast<Py_ssize_t>(packet.size()));
    case SendResult::undecomposable:
    case SendResult::malformed_record:  // not met: the record was written from a fact read whole
      return raise(request_error(errors_of(self), "send", "auto_decompose_failed"));
    case SendResult::not_authenticated:
      return raise(request_error(errors_of(self), "send", "not_authenticated"));
    case SendResult::no_packet:
      break;
  }
  PyErr_SetString(errors_of(self).tavkin_error,
                  "send: no packet can carry this fact (a template number above 255, or a changed value longer "
                  "than 255 bytes)");
  return nullptr;
}

struct SendScratch {
  std::string record, packet, text;
  PreparedFact prepared;
};

// full is optional: match_arguments requires the first two names and leaves found[2] null when
// full is omitted. Any truthy object asks for a full packet, and a failing __bool__ raises. The
// clock is read before any lock is taken.
PyObject* sender_send(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  SenderObject* s = as_sender(self);
  PyObject* found[3];
  if (!match_arguments("send", args, nargs, kwnames, {"fact", "aid", "full"}, 2, found) || !check_bound(s))
    return nullptr;
  std::uint32_t aid;
  if (!read_aid(found[1], -1, aid)) return nullptr;
  const int full = found[2] == nullptr ? 0 : PyObject_IsTrue(found[2]);
  if (full < 0) return nullptr;
  double now;
  if (!keyframe_now(s, now)) return nullptr;

  Scratch<SendScratch> scratch;
  RecordWritten written;
  {
    // The reader is scoped so it is gone before the lock is taken, because reading a dict may run
    // Python code.
    DictFactReader reader(found[0], -1);
    written = write_fact_record(reader, scratch->record);
  }
  // reader_failed leaves the reader's exception set. The other outcomes decide which send path is
  // used.
  if (written == RecordWritten::reader_failed) return nullptr;
  scratch->packet.clear();
  SendResult outcome;
  // The same state is returned to every user of the context number, and its lock is held only
  // around registry work.
  const FusionStatePtr state = context_state_for(s->ctx_id);
  if (written == RecordWritten::written) {
    std::lock_guard lock(state->lock);
    // A null DeferredSaves is passed, unlike send_many's batch.
    outcome = send_one(s, state->registry, aid, full != 0, scratch->record, now, nullptr, scratch->packet);
  } else {
    // A text too long for a record goes as a compact text, read before the context is
    // locked (reading a dict may run Python code).
    scratch->text.clear();
    {
      DictFactReader reader(found[0], -1);
      if (!compress_fact_from(*s->compressor, reader, scratch->text)) return nullptr;
    }
    // Preparing the text needs no lock. Only a packet outcome goes on to lock the context.
    outcome = prepare_fact(scratch->text, scratch->prepared);
    if (outcome == SendResult::packet) {
      std::lock_guard lock(state->lock);
      outcome = send_prepared(state->registry, DeviceId{aid}, options_of(s, full != 0, now), scratch->text,
                              scratch->prepared, root_of(s), nullptr, scratch->packet);
    }
  }
  return send_result(self, outcome, scratch->packet);
}

// The sender's reusable per-thread buffers for send_many. aids, fulls, written and both end lists
// are indexed like the batch. records and packets are stored end to end, and deferred gathers the
// device saves for one write after the loop.
struct ManyScratch {
  FactBatch facts;
  std::vector<std::uint32_t> aids;
  std::vector<bool> fulls;
  std::string record;
  std::string records;
  std::vector<std::size_t> record_ends;
  std::vector<RecordWritten> written;
  std::string packets;
  std::vector<std::size_t> packet_ends;  // SIZE_MAX: no packet
  DeferredSaves deferred;
};

// Marks a fact that produced no packet; packet_list turns it into None.
constexpr std::size_t kNoPacket = SIZE_MAX;

// Reads every item into `m` (the GIL held); false with an exception naming the item.
bool read_items(PyObject* seq, ManyScratch& m) {
  // The size is read again each time and the item held: reading an item can run Python
  // code (a dict key's __eq__, a flag's __bool__) that changes the list.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
    const Ref held(Py_NewRef(PySequence_Fast_GET_ITEM(seq, i)));
    PyObject* item = held.get();
    // Only a 2- or 3-tuple is accepted, checked before any part is read.
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) < 2 || PyTuple_GET_SIZE(item) > 3) {
      PyErr_Format(PyExc_TypeError, "item %zd: must be a tuple (aid, fact) or (aid, fact, full), not %.80R", i,
                   item);
      return false;
    }
    std::uint32_t aid;
    if (!read_aid(PyTuple_GET_ITEM(item, 0), i, aid)) return false;
    int full = 0;
    // A 2-tuple sends full false. A failing __bool__ on the third element stops the whole read.
    if (PyTuple_GET_SIZE(item) == 3 && (full = PyObject_IsTrue(PyTuple_GET_ITEM(item, 2))) < 0) return false;
    if (!m.facts.add(PyTuple_GET_ITEM(item, 1), i)) return false;
    // aid and full are pushed only after the fact was added, so the three lists stay the same
    // length.
    m.aids.push_back(aid);
    m.fulls.push_back(full != 0);
  }
  return true;
}

// Compresses, fuses and frames every item read, the context locked once for all: the
// part of send_many that runs without the GIL.
void send_items(SenderObject* s, double now, ManyScratch& m) {
  // Runs without the GIL and touches no Python object. It reads the batch and the sender's fixed
  // fields.
  const std::size_t n = m.facts.size();
  for (std::size_t i = 0; i < n; ++i) {
    FactBatch::Reader reader(m.facts, i);
    // Cannot fail but for a text too long to count: the facts were checked as they were
    // read.
    m.written.push_back(write_fact_record(reader, m.record));
    // m.record is reused for each fact, so its bytes are appended to records and record_ends marks
    // where each one ends.
    m.records.append(m.record);
    m.record_ends.push_back(m.records.size());
  }
  // Records are written before the context is locked; none moves from here on.
  const FusionStatePtr state = context_state_for(s->ctx_id);
  // Held for the whole batch, so no other user of the context can change its templates between
  // this batch's facts.
  std::lock_guard lock(state->lock);
  std::size_t start = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view record(m.records.data() + start, m.record_ends[i] - start);
    start = m.record_ends[i];
    SendResult result;
    if (m.written[i] == RecordWritten::written) {
      result = send_one(s, state->registry, m.aids[i], m.fulls[i], record, now, &m.deferred, m.packets);
    } else {
      FactBatch::Reader reader(m.facts, i);
      result = send_from_text(s, state->registry, m.aids[i], m.fulls[i], reader, now, &m.deferred, m.packets);
    }
    // Each packet goes onto the end of m.packets, so its end is the size after the send. For
    // example, a 10-byte packet, then no packet, then a 7-byte packet give [10, SIZE_MAX, 17].
    m.packet_ends.push_back(result == SendResult::packet ? m.packets.size() : kNoPacket);
  }
  // The deferred device files are written once, with the lock still held.
  save_deferred(state->registry, m.deferred, root_of(s));
}

// Slices m.packets by packet_ends. A kNoPacket entry leaves start where it was, so [10, SIZE_MAX,
// 17] gives [0,10), None, [10,17).
PyObject* packet_list(const ManyScratch& m) {
  const auto n = static_cast<Py_ssize_t>(m.packet_ends.size());
  Ref list(PyList_New(n));
  if (!list) return nullptr;
  std::size_t start = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const std::size_t end = m.packet_ends[static_cast<std::size_t>(i)];
    PyObject* entry;
    if (end == kNoPacket) {
      entry = Py_NewRef(Py_None);
    } else {
      entry = PyBytes_FromStringAndSize(m.packets.data() + start, static_cast<Py_ssize_t>(end - start));
      // The Ref drops the partly filled list; its unset slots are null, which list deallocation
      // skips.
      if (entry == nullptr) return nullptr;
      start = end;
    }
    PyList_SET_ITEM(list.get(), i, entry);
  }
  return list.release();
}

// PySequence_Fast gives a list or tuple to index. The items and the clock are read before
// send_items, so any failure raises before any template changes.
PyObject* sender_send_many(PyObject* self, PyObject* items) {
  SenderObject* s = as_sender(self);
  if (!check_bound(s)) return nullptr;
  Ref seq(PySequence_Fast(items, "send_many() takes a list of (aid, fact) or (aid, fact, full) tuples"));
  if (!seq) return nullptr;
  Scratch<ManyScratch> scratch;
  ManyScratch& m = *scratch;
  // The scratch is per thread and reused, so every buffer is emptied first.
  m.facts.clear();
  m.aids.clear();
  m.fulls.clear();
  m.records.clear();
  m.record_ends.clear();
  m.written.clear();
  m.packets.clear();
  m.packet_ends.clear();
  double now;
  if (!read_items(seq.get(), m) || !keyframe_now(s, now)) return nullptr;
  // Only send_items runs without the GIL. The list is built once the GIL is back.
  Py_BEGIN_ALLOW_THREADS
  send_items(s, now, m);
  Py_END_ALLOW_THREADS
  return packet_list(m);
}

PyObject* sender_get_ctx_id(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(as_sender(self)->ctx_id); }

PyObject* sender_get_root(PyObject* self, void*) {
  const auto& root = as_sender(self)->root;
  if (!root) Py_RETURN_NONE;
  return PyUnicode_FromStringAndSize(root->data(), static_cast<Py_ssize_t>(root->size()));
}

// None when no compressor is held: before __init__ or after sender_clear.
PyObject* sender_get_compressor(PyObject* self, void*) {
  PyObject* c = as_sender(self)->compressor_object;
  return Py_NewRef(c != nullptr ? c : Py_None);
}

PyObject* sender_repr(PyObject* self) {
  const SenderObject* s = as_sender(self);
  Ref root(sender_get_root(self, nullptr));
  if (!root) return nullptr;
  return PyUnicode_FromFormat("Sender(ctx_id=%llu, registry_root=%R)", static_cast<unsigned long long>(s->ctx_id),
                              root.get());
}

// send is cast through void(*)() to fit PyCFunction, the usual way to take a METH_FASTCALL |
// METH_KEYWORDS function.
PyMethodDef kSenderMethods[] = {
    {"send", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(sender_send)),
     METH_FASTCALL | METH_KEYWORDS,
     "send($self, fact, aid, full=False)\n--\n\n"
     "The wire packet of one fact dict of device ``aid``: full the first time its template\n"
     "is seen (or when ``full``), later a heartbeat or a difference packet. The same bytes\n"
     "as compressing the fact and sending it in a run request with ``src_aid``.\n\n"
     "Raises TypeError/ValueError naming the field for a malformed fact or aid (nothing in\n"
     "the context changes then), RequestError for a fact whose text cannot be decomposed,\n"
     "TavkinError when no packet can carry the fact."},
    {"send_many", sender_send_many, METH_O,
     "send_many($self, items)\n--\n\n"
     "Packets for many facts, in order, the context locked once for all of them. Each item\n"
     "is ``(aid, fact)`` or ``(aid, fact, full)``. Returns one entry per item: the packet,\n"
     "or None for a fact that gives none. Every item is checked before any template\n"
     "changes: a bad one raises (naming its index) and the context stays as it was.\n"
     "Runs without the GIL once the items are read."},
    {nullptr, nullptr, 0, nullptr},
};

// No setters are given, so all three attributes are read-only.
PyGetSetDef kSenderGetSet[] = {
    {"ctx_id", sender_get_ctx_id, nullptr, "The context number whose templates the sender uses.", nullptr},
    {"registry_root", sender_get_root, nullptr, "The registry directory, or None.", nullptr},
    {"compressor", sender_get_compressor, nullptr, "The compressor given.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Builds a new heap type tied to module on each call. Py_TPFLAGS_HAVE_GC and the traverse and
// clear slots are there because a sender holds references to its compressor object and clock,
// which could form cycles.
PyTypeObject* make_sender_type(PyObject* module) {
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(
      "Sender(compressor, *, ctx_id=0, registry_root=None, keyframe_every=None, keyframe_seconds=None, clock=None,\n"
      "       state_check=True, template_edits=False, keys=None)\n"
      "--\n\n"
      "Fact dicts to wire packets: compression, fusion against the templates of context\n"
      "``ctx_id`` (shared with every other user of that context in the process, the C\n"
      "exports included) and framing, in one native call. ``registry_root`` names the\n"
      "directory of the device files, or None. The sender holds its compressor for its\n"
      "whole life, even if the Compressor object is closed. Any thread may use it.\n\n"
      "Key frames (off by default): with ``keyframe_every=N`` a device's packet travels whole\n"
      "once it has sent N - 1 packets since its last full one; with ``keyframe_seconds=T``\n"
      "once T seconds of ``clock()`` (default time.monotonic, read once per call) have passed\n"
      "since then. They bound how long a receiver that lost a packet or its state gives\n"
      "no facts. The library counts every packet per device of the context, whoever sends\n"
      "it; a device's first packet here that is not full counts as one since a full one.\n\n"
      "With ``state_check`` (the default) heartbeats and differences carry the state check\n"
      "in place of the CRC-8 of their body, so that a Receiver with ``state_check=True``\n"
      "refuses a packet whose rebuilt fact would not be the one sent (StateMismatch)\n"
      "instead of answering it wrong. A receiver that follows the published packets decodes\n"
      "them as before. ``state_check=False`` sends the published bytes.\n\n"
      "With ``template_edits=True`` a new template of a device may travel as an edit of\n"
      "one the receiver holds (a moved geohash, a new message) when that is shorter than\n"
      "its whole text. Only receivers built from this library understand it (a Receiver\n"
      "does); others refuse it as an unknown command.\n\n"
      "``keys`` names a key directory (docs/keys.md) that context ``ctx_id`` takes, as\n"
      "tavkin.set_context_keys does: every packet is then signed, and a device the keys do not\n"
      "cover, or a fact not newer than its device's newest, raises NotAuthenticated.")},
      {Py_tp_new, reinterpret_cast<void*>(sender_new)},
      {Py_tp_init, reinterpret_cast<void*>(sender_init)},
      {Py_tp_dealloc, reinterpret_cast<void*>(sender_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(sender_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(sender_clear)},
      {Py_tp_repr, reinterpret_cast<void*>(sender_repr)},
      {Py_tp_methods, kSenderMethods},
      {Py_tp_getset, kSenderGetSet},
      {0, nullptr},
  };
  static PyType_Spec sender_type = {"tavkin.Sender", sizeof(SenderObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE,
                             slots};
  return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &sender_type, nullptr));
}

}  // namespace vm::py
