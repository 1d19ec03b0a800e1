/*
 * Implements the Python Receiver type, which turns wire packets into fact dicts through
 * decompress_packet, using the context number and registry directory fixed by __init__. receive
 * decodes one packet with the GIL held and answers through a DictAnswer sink. receive_many first
 * gathers every packet's bytes, then decodes without the GIL into a RecordedAnswers sink, and
 * turns those records into Python objects once the GIL is back. Both paths call note_outcome with
 * the GIL held; it keeps the unknown map, which needs_full summarises and drop empties. __init__
 * must succeed once before receive, receive_many, save or drop; each of these refuses an unbound
 * receiver.
 */
#include "receiver.h"

#include <cstdint>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "args.h"
#include "context_keys.h"
#include "errors.h"
#include "module_state.h"
#include "fact_dict.h"
#include "py_ref.h"
#include "contexts/context_cache.h"
#include "contexts/context_save.h"
#include "requests/decompress_packet.h"
#include "wire/command.h"
#include "scratch.h"

namespace vm::py {

namespace {

// Instance layout. tp_alloc only provides memory, so the C++ members are constructed in place by
// receiver_new and destroyed by hand in receiver_dealloc.
struct ReceiverObject {
  PyObject_HEAD
  // Set once by __init__ and never changed: the GIL-free part of receive_many reads them.
  bool bound;
  // The context number passed to decompress_packet, save_context and drop_context.
  std::uint64_t ctx_id;
  // Empty when no registry directory applies; root_of then passes nullopt.
  std::optional<std::string> root;
  int precision;  // readings at 10^-precision; -1: the library's view (10^-4)
  bool state_check;  // heartbeats and diffs must carry the state check
  bool defer_saves;  // changed devices wait for save()
  // Packets this receiver could not rebuild, per (device, template), until a full packet
  // of that template arrives. Touched only with the GIL held.
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> unknown;
};

// The cast is valid because PyObject_HEAD is the struct's first member.
ReceiverObject* as_receiver(PyObject* self) { return reinterpret_cast<ReceiverObject*>(self); }

// Answers a view into the stored string. It stays valid because root is not reassigned after
// __init__.
std::optional<std::string_view> root_of(const ReceiverObject* r) {
  if (!r->root) return std::nullopt;
  return std::string_view(*r->root);
}

// once is always false and keys always null here. Only state_check and defer_saves come from the
// receiver.
ReceiveOptions options_of(const ReceiverObject* r) {
  return {.state_check = r->state_check, .defer_save = r->defer_saves, .once = false, .keys = nullptr};
}

// The defaults match __init__'s own, and the map and optional are constructed at once. A receiver
// whose __init__ never ran can therefore still be deallocated and have needs_full or the getters
// called; bound stays false, so the decoding methods refuse it.
PyObject* receiver_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  ReceiverObject* r = as_receiver(self);
  r->bound = false;
  r->ctx_id = 0;
  new (&r->root) std::optional<std::string>();
  r->precision = -1;
  r->state_check = true;
  r->defer_saves = false;
  new (&r->unknown) decltype(r->unknown)();
  return self;
}

// Runs the destructors that pair with receiver_new's placement news before the memory is freed.
// The type is read first because the object is gone after tp_free.
void receiver_dealloc(PyObject* self) {
  as_receiver(self)->root.~optional();
  using Unknown = decltype(ReceiverObject::unknown);
  as_receiver(self)->unknown.~Unknown();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);  // a heap type: its instances hold it
}

// Every argument is checked into locals before any field is written. A failed call therefore
// leaves bound false and the receiver unchanged.
int receiver_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"ctx_id", "registry_root", "precision", "state_check", "defer_saves", "keys",
                                   nullptr};
  PyObject* ctx_object = nullptr;
  PyObject* root_object = Py_None;
  PyObject* precision_object = Py_None;
  int state_check = 1;
  int defer_saves = 0;
  PyObject* keys_object = Py_None;
  // "|$" makes every argument optional and keyword-only. The "p" codes store the argument's truth
  // value as 0 or 1.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OOOppO:Receiver", const_cast<char**>(keywords), &ctx_object,
                                   &root_object, &precision_object, &state_check, &defer_saves, &keys_object))
    return -1;
  ReceiverObject* r = as_receiver(self);
  // A second __init__ is refused because receive_many reads these fields without the GIL and
  // without any lock.
  if (r->bound) {
    PyErr_SetString(PyExc_TypeError, "a Receiver is initialized once");
    return -1;
  }
  std::uint64_t ctx_id = 0;
  // An omitted ctx_id leaves context 0.
  if (ctx_object != nullptr && !read_ctx_id(ctx_object, ctx_id)) return -1;
  std::optional<std::string> root;
  if (!read_registry_root(root_object, root)) return -1;
  int precision = -1;
  if (precision_object != Py_None) {
    // bool is excluded although it is an int subclass, and any non-int maps to -1 so the range
    // check rejects it. An int too large for long also yields -1 with an OverflowError set; that
    // error is cleared below and replaced. For example, precision=True and precision=-2 both raise
    // ValueError, while precision=3 stores 3.
    const long p = PyLong_Check(precision_object) && !PyBool_Check(precision_object) ? PyLong_AsLong(precision_object) : -1;
    if (p < 0 || p > static_cast<long>(vm::kMaxPrecision)) {
      PyErr_Clear();
      PyErr_Format(PyExc_ValueError, "precision must be None or an int from 0 to %u, not %R", vm::kMaxPrecision,
                   precision_object);
      return -1;
    }
    precision = static_cast<int>(p);
  }
  // Runs before the fields are set. If it fails, the receiver stays unbound.
  if (!give_context_keys(self, ctx_id, keys_object)) return -1;
  r->precision = precision;
  r->state_check = state_check != 0;
  r->defer_saves = defer_saves != 0;
  r->ctx_id = ctx_id;
  r->root = std::move(root);
  // Set last, so bound true means every other field holds its final value.
  r->bound = true;
  return 0;
}

bool check_bound(const ReceiverObject* r) {
  if (r->bound) return true;
  PyErr_SetString(PyExc_TypeError, "the Receiver was not initialized");
  return false;
}

// Refusals that only a full packet of the template mends.
bool asks_full_packet(PacketRefusal why) noexcept {
  // Other refusals, like checksum mismatches, leave the unknown counts as they are.
  return why == PacketRefusal::unknown_template || why == PacketRefusal::state_mismatch;
}

// Answers straight as Python objects, with the GIL held: the fact dict, or the exception.
// Keeps the count of packets that could not be rebuilt; with the GIL held.
void note_outcome(ReceiverObject* r, bool needs_full, bool full, const HeaderInfo* header) {
  // A refusal without a header has no device or template to key on, so it is not counted. For
  // example, two unknown_template refusals for device 7 and template 3 give {(7,3): 2}. A later
  // fact whose base command teaches_template accepts removes (7,3). The empty() test only skips a
  // lookup when nothing is pending.
  if (header == nullptr) return;
  const std::pair<std::uint32_t, std::uint32_t> key{header->source_aid, header->tid};
  if (needs_full)
    ++r->unknown[key];
  else if (full && !r->unknown.empty())
    r->unknown.erase(key);
}

// The sink used by receive, with the GIL held. Each callback leaves one new reference in result_,
// either a fact dict or an exception instance, and is_error_ says which.
class DictAnswer final : public PacketAnswerSink {
 public:
  explicit DictAnswer(ReceiverObject* r) : r_(r) {}
  // Counts toward needs_full only for refusals that asks_full_packet picks. The exception instance
  // is built now and raised by receive.
  void refused(PacketRefusal why, const HeaderInfo* header) override {
    note_outcome(r_, asks_full_packet(why), false, header);
    result_ = refusal_error(errors_of(self()), "receive", why, header);
    is_error_ = true;
  }
  // Checksum mismatches are not counted in unknown.
  void crc_mismatch(const HeaderInfo& header) override {
    result_ = checksum_error(errors_of(self()), "receive", header);
    is_error_ = true;
  }
  void fact(std::string_view text, const HeaderInfo& header) override {
    note_outcome(r_, false, teaches_template(header.base_cmd), &header);
    result_ = fact_dict(self(), text, header, r_->precision);
  }
  bool takes_members() const noexcept override { return true; }
  void fact_members(const CompactFactMembers& fact, const HeaderInfo& header) override {
    // With both flags false, this call leaves unknown untouched.
    note_outcome(r_, false, false, &header);
    result_ = fact_members_dict(fact, header, r_->precision);
  }

  // The receiver as a Python object, for errors_of and fact_dict.
  PyObject* self() const { return reinterpret_cast<PyObject*>(r_); }

  // Borrowed: receive keeps the receiver alive for the sink's whole life.
  ReceiverObject* r_;

  // The new reference made (or null with an exception set), and whether it is an error.
  PyObject* result_ = nullptr;
  bool is_error_ = false;
};

// The packet's bytes: a bytes object is read in place; other buffers are copied into
// `copy`, since they may change.
bool packet_bytes(PyObject* packet, std::string& copy, std::string_view& out) {
  // A bytes object is immutable, so the view stays valid as long as the caller keeps the object
  // alive.
  if (PyBytes_Check(packet)) {
    out = std::string_view(PyBytes_AS_STRING(packet), static_cast<std::size_t>(PyBytes_GET_SIZE(packet)));
    return true;
  }
  Py_buffer view;
  // PyBUF_SIMPLE asks for one contiguous block. Any failure, including a non-buffer object,
  // becomes the TypeError below.
  if (PyObject_GetBuffer(packet, &view, PyBUF_SIMPLE) < 0) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "a packet must be bytes or another bytes-like object, not %s",
                 Py_TYPE(packet)->tp_name);
    return false;
  }
  copy.assign(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
  PyBuffer_Release(&view);
  // out then points into copy, so copy must not change while out is used. receive_many copies it
  // elsewhere before reading the next packet.
  out = copy;
  return true;
}

// The whole decode runs with the GIL held. The Scratch buffer is per thread and re-entrant, so a
// nested call on the same thread gets its own.
PyObject* receiver_receive(PyObject* self, PyObject* packet) {
  ReceiverObject* r = as_receiver(self);
  if (!check_bound(r)) return nullptr;
  Scratch<std::string> copy;
  std::string_view bytes;
  if (!packet_bytes(packet, *copy, bytes)) return nullptr;
  DictAnswer answer(r);
  decompress_packet(r->ctx_id, bytes, root_of(r), options_of(r), answer);
  // An error result goes through raise. Otherwise the dict is returned as the new reference the
  // sink made.
  return answer.is_error_ ? raise(answer.result_) : answer.result_;
}

// Outcomes kept while the GIL is released, turned into objects afterwards.
class RecordedAnswers final : public PacketAnswerSink {
 public:
  enum class Kind : std::uint8_t { fact, refused, crc_mismatch };
  // why is read only for refused entries; the other kinds store too_short, which to_list never
  // reads. For non-fact entries, text_end repeats the current size of texts_, so the next fact's
  // text starts where it should.
  struct Entry {
    Kind kind;
    PacketRefusal why;
    bool has_header;
    HeaderInfo header;
    std::size_t text_end;  // the fact's text ends here in texts_
  };

  // The sink lives in per-thread scratch and is reused, so each receive_many empties it first.
  void clear() noexcept {
    entries_.clear();
    texts_.clear();
  }
  // A missing header is kept as has_header false with a default HeaderInfo. to_list passes it on
  // as null again.
  void refused(PacketRefusal why, const HeaderInfo* header) override {
    entries_.push_back({Kind::refused, why, header != nullptr, header ? *header : HeaderInfo{}, texts_.size()});
  }
  void crc_mismatch(const HeaderInfo& header) override {
    entries_.push_back({Kind::crc_mismatch, PacketRefusal::too_short, true, header, texts_.size()});
  }
  // The text is copied into the shared buffer, so no view into the decoder's data is kept past
  // this call.
  void fact(std::string_view text, const HeaderInfo& header) override {
    texts_.append(text);
    entries_.push_back({Kind::fact, PacketRefusal::too_short, true, header, texts_.size()});
  }

  // A new list of dicts and exception instances, or null with an exception set.
  PyObject* to_list(ReceiverObject* r) const {
    // Runs after the GIL is taken back, and makes the note_outcome calls that the GIL-free phase
    // could not. Texts are sliced by consecutive ends. For example, entries fact(5), refused(5)
    // and fact(12) read texts_[0,5), nothing, then texts_[5,12).
    Ref list(PyList_New(static_cast<Py_ssize_t>(entries_.size())));
    if (!list) return nullptr;
    std::size_t start = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const Entry& e = entries_[i];
      PyObject* item = nullptr;
      switch (e.kind) {
        case Kind::fact:
          note_outcome(r, false, teaches_template(e.header.base_cmd), &e.header);
          item = fact_dict(reinterpret_cast<PyObject*>(r), std::string_view(texts_.data() + start, e.text_end - start),
                           e.header, r->precision);
          break;
        case Kind::refused:
          note_outcome(r, asks_full_packet(e.why), false, e.has_header ? &e.header : nullptr);
          item = refusal_error(errors_of(reinterpret_cast<PyObject*>(r)), "receive_many", e.why,
                               e.has_header ? &e.header : nullptr);
          break;
        case Kind::crc_mismatch:
          item = checksum_error(errors_of(reinterpret_cast<PyObject*>(r)), "receive_many", e.header);
          break;
      }
      start = e.text_end;
      // On failure the Ref drops the partly filled list. PyList_New leaves unfilled slots null,
      // and list deallocation skips them.
      if (item == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
  }

 private:
  std::vector<Entry> entries_;
  std::string texts_;
};

// The receiver's reusable per-thread buffers for receive_many. copy takes one buffer-protocol
// packet at a time; copies and copy_ends then hold all such packets end to end.
struct ManyScratch {
  std::vector<std::string_view> packets;
  std::vector<std::size_t> copied;  // indexes of packets copied into `copies`
  std::string copies;
  std::vector<std::size_t> copy_ends;
  std::string copy;
  RecordedAnswers answers;
};

// Builds one list entry per packet, with decoding done without the GIL. Only a packet that cannot
// be read as bytes makes the whole call raise.
PyObject* receiver_receive_many(PyObject* self, PyObject* packets) {
  ReceiverObject* r = as_receiver(self);
  if (!check_bound(r)) return nullptr;
  // A tuple of its own keeps every bytes object alive while the GIL is released.
  Ref held(PySequence_Tuple(packets));
  if (!held) return nullptr;
  Scratch<ManyScratch> scratch;
  ManyScratch& m = *scratch;
  m.packets.clear();
  m.copied.clear();
  m.copies.clear();
  m.copy_ends.clear();
  m.answers.clear();
  const Py_ssize_t n = PyTuple_GET_SIZE(held.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    std::string_view bytes;
    // The TypeError from packet_bytes is replaced by one that names the item's index.
    if (!packet_bytes(PyTuple_GET_ITEM(held.get(), i), m.copy, bytes)) {
      PyErr_Format(PyExc_TypeError, "item %zd: a packet must be bytes or another bytes-like object", i);
      return nullptr;
    }
    // m.copy is overwritten by the next item, so a copied packet is moved into copies. Its slot in
    // packets is fixed after the loop.
    if (!PyBytes_Check(PyTuple_GET_ITEM(held.get(), i))) {
      m.copied.push_back(static_cast<std::size_t>(i));
      m.copies.append(bytes);
      m.copy_ends.push_back(m.copies.size());
    }
    m.packets.push_back(bytes);
  }
  // Copies are placed once all are made (the buffer may have moved while it grew).
  for (std::size_t k = 0, start = 0; k < m.copied.size(); start = m.copy_ends[k++])
    m.packets[m.copied[k]] = std::string_view(m.copies.data() + start, m.copy_ends[k] - start);

  // Without the GIL, the loop uses only the views, which the held tuple and copies keep valid, and
  // fields that are fixed since __init__. Outcomes only go into m.answers; unknown is left for
  // to_list.
  Py_BEGIN_ALLOW_THREADS
  for (std::string_view packet : m.packets) decompress_packet(r->ctx_id, packet, root_of(r), options_of(r), m.answers);
  Py_END_ALLOW_THREADS
  return m.answers.to_list(r);
}

// Works without __init__: an unbound receiver's map is empty and gives {}. Counts are summed per
// device across its templates. For example, {(4,1): 2, (4,9): 1, (7,2): 5} gives {4: 3, 7: 5}.
PyObject* receiver_needs_full(PyObject* self, PyObject*) {
  Ref devices(PyDict_New());
  if (!devices) return nullptr;
  std::uint32_t aid = 0;
  std::uint64_t count = 0;
  // Keys are ordered by device, so each device's templates come together.
  const auto flush = [&]() {
    // Skips the empty start, where aid is 0 but nothing has been counted yet.
    if (count == 0) return true;
    Ref key(PyLong_FromUnsignedLong(aid));
    Ref value(PyLong_FromUnsignedLongLong(count));
    // The Refs release key and value whether or not PyDict_SetItem succeeds; the dict holds its
    // own references.
    return key && value && PyDict_SetItem(devices.get(), key.get(), value.get()) == 0;
  };
  for (const auto& [device_template, packets] : as_receiver(self)->unknown) {
    // The count == 0 test starts the first group even when the first device id is 0, equal to
    // aid's initial value.
    if (device_template.first != aid || count == 0) {
      if (!flush()) return nullptr;
      aid = device_template.first;
      count = 0;
    }
    count += packets;
  }
  if (!flush()) return nullptr;
  return devices.release();
}

PyObject* receiver_save(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"fsync", nullptr};
  int fsync = 1;
  // fsync is keyword-only and defaults to true.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$p:save", const_cast<char**>(keywords), &fsync)) return nullptr;
  ReceiverObject* r = as_receiver(self);
  if (!check_bound(r)) return nullptr;
  std::int64_t written = 0;
  Py_BEGIN_ALLOW_THREADS
  written = save_context(r->ctx_id, root_of(r), fsync != 0);
  Py_END_ALLOW_THREADS
  if (written < 0) {
    PyErr_SetString(errors_of(self).save_error,
                    "save: some changed device files could not be written; they stay changed");
    return nullptr;
  }
  return PyLong_FromLongLong(written);
}

// Answers whether drop_context held the context. unknown is emptied after the GIL is back, because
// that map is only touched with the GIL held.
PyObject* receiver_drop(PyObject* self, PyObject*) {
  ReceiverObject* r = as_receiver(self);
  if (!check_bound(r)) return nullptr;
  bool held = false;
  Py_BEGIN_ALLOW_THREADS
  held = drop_context(r->ctx_id);
  Py_END_ALLOW_THREADS
  // Its templates are gone: what this receiver could not rebuild no longer tells anything.
  r->unknown.clear();
  return PyBool_FromLong(held);
}

// Readable before __init__, giving 0.
PyObject* receiver_get_ctx_id(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(as_receiver(self)->ctx_id);
}

// None before __init__ or when no registry directory was given.
PyObject* receiver_get_root(PyObject* self, void*) {
  const auto& root = as_receiver(self)->root;
  if (!root) Py_RETURN_NONE;
  return PyUnicode_FromStringAndSize(root->data(), static_cast<Py_ssize_t>(root->size()));
}

PyObject* receiver_repr(PyObject* self) {
  Ref root(receiver_get_root(self, nullptr));
  if (!root) return nullptr;
  return PyUnicode_FromFormat("Receiver(ctx_id=%llu, registry_root=%R)",
                              static_cast<unsigned long long>(as_receiver(self)->ctx_id), root.get());
}

// save is cast through void(*)() to fit PyCFunction, the usual way to take a METH_VARARGS |
// METH_KEYWORDS function without a cast warning.
PyMethodDef kReceiverMethods[] = {
    {"receive", receiver_receive, METH_O,
     "receive($self, packet)\n--\n\n"
     "The fact a packet carries, as a dict equal to the decompress request's JSON answer:\n"
     "``__packet_meta__`` (the header summary), ``id``, ``s``, ``t_raw``, ``s1_id``/``s1_s``/\n"
     "``s1_u``/``s1_v``, ..., ``geohash``, ``url``, ``msg``. A full packet teaches the context\n"
     "its template; heartbeats and differences need it.\n\n"
     "Raises UnknownTemplate or StateMismatch (ask the device for a full packet),\n"
     "ChecksumError or MalformedPacket (NotApplicable for a packet its known template cannot\n"
     "take), all RequestError subclasses carrying the library's text."},
    {"receive_many", receiver_receive_many, METH_O,
     "receive_many($self, packets)\n--\n\n"
     "One result per packet, in order: the fact dict, or the exception instance that\n"
     "receive() would raise (returned, not raised). Runs without the GIL once the packets\n"
     "are read."},
    {"needs_full", receiver_needs_full, METH_NOARGS,
     "needs_full($self)\n--\n\n"
     "The devices that sent packets this receiver could not rebuild (UnknownTemplate) or\n"
     "refused because its state was not theirs (StateMismatch) since\n"
     "their last full packet of that template, as a dict of device id to the number of such\n"
     "packets. Ask those devices for a full packet over the application's own channel; a\n"
     "device leaves the dict once full packets of its unknown templates have arrived."},
    {"save", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(receiver_save)), METH_VARARGS | METH_KEYWORDS,
     "save($self, /, *, fsync=True)\n--\n\n"
     "Writes the device files of every device whose templates changed since they were last\n"
     "written (with ``defer_saves=True`` nothing else writes them) and answers how many\n"
     "were written. With ``fsync`` each file reaches the disk before it replaces the old one,\n"
     "and the directories after, so the files survive a power loss. Raises SaveError when\n"
     "any could not be written: they stay changed for the next save. Releases the GIL."},
    {"drop", receiver_drop, METH_NOARGS,
     "drop($self)\n--\n\n"
     "Forgets the context's templates in memory, unsaved changes included, for every user\n"
     "of the context in the process: the next packet starts again from the device files.\n"
     "True when the context was held. Empties needs_full()."},
    {nullptr, nullptr, 0, nullptr},
};

// No setters are given, so both attributes are read-only.
PyGetSetDef kReceiverGetSet[] = {
    {"ctx_id", receiver_get_ctx_id, nullptr, "The context number whose templates the receiver uses.", nullptr},
    {"registry_root", receiver_get_root, nullptr, "The registry directory, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Builds a new heap type tied to module on each call. Without Py_TPFLAGS_HAVE_GC, no traverse or
// clear is needed, which fits because a receiver holds no Python references. The type can be
// subclassed but its attributes cannot be set.
PyTypeObject* make_receiver_type(PyObject* module) {
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(
      "Receiver(*, ctx_id=0, registry_root=None, precision=None, state_check=True, defer_saves=False, keys=None)\n--\n\n"
      "Wire packets to fact dicts with the templates of context ``ctx_id`` (shared with\n"
      "every other user of that context in the process, the C exports included), mirrored\n"
      "to the device files under ``registry_root`` when given. Any thread may use it.\n\n"
      "Reading values are the library's view (the integer over 10**4) unless ``precision`` is\n"
      "given: then they are the integer over 10**precision, the values the sender's\n"
      "compressor of that precision kept.\n\n"
      "With ``state_check`` (the default) every heartbeat and difference must carry the\n"
      "state check that a Sender with ``state_check=True`` writes: a packet whose fact would\n"
      "not be the one sent raises StateMismatch and changes nothing, and its template is\n"
      "refused until a full packet arrives. ``state_check=False`` decodes the published\n"
      "packets, whose last body byte is not examined.\n\n"
      "``keys`` names a key directory (docs/keys.md) that context ``ctx_id`` takes, as\n"
      "tavkin.set_context_keys does: a packet that is unsigned, does not verify, or is not newer\n"
      "than its device's newest then raises NotAuthenticated and changes nothing.\n\n"
      "With ``defer_saves`` the device files are read as needed but written only by save():\n"
      "many packets then cost one write per changed device instead of one per packet, and\n"
      "changes not yet saved are lost with the process or a drop().")},
      {Py_tp_new, reinterpret_cast<void*>(receiver_new)},
      {Py_tp_init, reinterpret_cast<void*>(receiver_init)},
      {Py_tp_dealloc, reinterpret_cast<void*>(receiver_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(receiver_repr)},
      {Py_tp_methods, kReceiverMethods},
      {Py_tp_getset, kReceiverGetSet},
      {0, nullptr},
  };
  static PyType_Spec receiver_type = {"tavkin.Receiver", sizeof(ReceiverObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE, slots};
  return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &receiver_type, nullptr));
}

}  // namespace vm::py
