// The stream_raw entry and the generator heap type it returns: advance, send, throw, close and the
// response left through its __exit__ however the stream ends.
#include "stream_state.hpp"

#include <array>
#include <climits>
#include <cmath>
#include <new>
#include <string>
#include <vector>

namespace veldrift {
namespace stream {

namespace {

// The text before the "--" line is the signature Python's introspection reads as
// __text_signature__; the rest is the docstring.
const char stream_raw_doc[] =
    "stream_raw(url, headers, payload, debug_logger=None, *, timeout=300, opener=None, retries=0)\n--\n\n"
    "stream_raw(url, headers, payload, debug_logger=None)\n"
    "\n"
    "POST a streaming Responses API request and yield deltas.\n"
    "\n"
    "The deltas have the shapes of the host's Chat Completions stream:\n"
    "    {\"content\": text}                  a piece of the answer; a piece of a refusal (the\n"
    "                                       answer too) also carries \"_refusal\": True\n"
    "    {\"reasoning_content\": text}        a piece of reasoning or of its summary; a summary\n"
    "                                       piece also carries \"_reasoning_kind\": \"summary\", and\n"
    "                                       one that opens another part begins with a blank line\n"
    "    {\"tool_calls\": [{\"index\": 0, \"id\": \"call_1\",\n"
    "                     \"function\": {\"name\": \"read_file\", \"arguments\": \"{\\\"pa\"}}]}\n"
    "                                       a tool call or a piece of its arguments; deltas of one\n"
    "                                       call share its index, the first carries id and name\n"
    "    {\"_finish_reason\": \"stop\" or \"tool_calls\",\n"
    "     \"_usage\": {\"prompt_tokens\": 12, \"completion_tokens\": 5, \"total_tokens\": 17}}\n"
    "                                       the end of the response (response.completed); the\n"
    "                                       usage adds \"prompt_tokens_details\" (cached_tokens) and\n"
    "                                       \"completion_tokens_details\" (reasoning_tokens) when given\n"
    "    {\"_finish_reason\": \"error\", \"_usage\": {...},\n"
    "     \"_error\": \"Responses API response.failed: ...\", \"_error_code\": \"server_error\"}\n"
    "                                       a failure the server reported inside the stream,\n"
    "                                       or a reply cut off before its closing event (below);\n"
    "                                       _error_code is the endpoint's error code, the reason\n"
    "                                       of an incomplete response (\"max_output_tokens\"), or\n"
    "                                       \"stream_ended\" / \"not_event_stream\"; \"\" if none\n"
    "\n"
    "The reply is read as server-sent events: lines end at a line feed; an event is an\n"
    "\"event: <type>\" line and a \"data: <json>\" line, followed by a blank line; \"data: [DONE]\"\n"
    "ends the stream. The event's type is the \"type\" of its JSON data (the \"event:\" line is the\n"
    "fallback). A reply that ends without response.completed, response.failed,\n"
    "response.incomplete, an error event or [DONE] is a failed turn: its last delta is the\n"
    "failure delta with zero usage and the _error \"Responses API stream ended before\n"
    "response.completed\", or, when its Content-Type is not text/event-stream, \"Responses API\n"
    "reply is not an event stream (Content-Type: <the header's value>)\". A last line without a\n"
    "line feed is not an event. Nothing is sent before the first advance; the response is closed\n"
    "however the generator ends. debug_logger, when given, receives request and stream diagnostics:\n"
    "the last data lines whenever a stream that was read ends, the status and x-request-id of an\n"
    "HTTP error.\n"
    "\n"
    "Keyword-only: timeout, in seconds, for connecting and for each read (None: wait without end);\n"
    "opener, an object with open(request, timeout=...) used instead of the module's\n"
    "_urllib_opener_local; retries, how many times a request whose opening fails with status 408,\n"
    "409, 429, 500, 502, 503 or 504, a connection error or a time-out is sent again (after the\n"
    "server's Retry-After or retry-after-ms when it asks for at most 60 s, else after 0.5 s doubling\n"
    "per retry up to 8 s, with jitter; debug_logger[\"retries\"] lists them). Unless headers name\n"
    "them, the request carries Content-Type: application/json and Accept: text/event-stream.\n"
    "\n"
    "Stop: close() from another thread while the stream is being advanced returns at once and wakes\n"
    "a read or retry wait in progress; that advance ends the stream (StopIteration, nothing more\n"
    "yielded, the response closed, debug_logger[\"stopped\"] = True).";

// `core` is not built by tp_alloc: py_stream_raw constructs it with placement new, and
// stream_dealloc runs its destructor explicitly.
struct StreamObject {
    PyObject_HEAD
    StreamCore core;
};

// The cast is valid only for objects created from stream_spec.
StreamCore& core_of(PyObject* op) { return reinterpret_cast<StreamObject*>(op)->core; }

// Drops everything the stream holds; safe against callbacks that run while references go away. The
// references are taken out of the stream first and released here, one by one, in this ordinary
// function: a release runs host code (a debug_logger's finalizer), which may give up the GIL while
// the interpreter ends the thread.
void release_all(StreamCore& c) {
    // Phase and flags are reset, and every container is moved into a local, before any reference
    // is released. A callback that runs during a release then finds an ended, empty stream rather
    // than half-released fields.
    c.phase = Phase::Done;
    c.ending = false;
    std::vector<CallRecord> calls;
    calls.swap(c.calls);
    std::vector<Ref> pending;
    pending.swap(c.pending);
    c.pending_head = 0;
    std::string().swap(c.buffer);
    c.buffer_pos = c.scanned = 0;
    // The array is sized from the tuple StreamCore::refs returns, so each listed reference field
    // is emptied in one pass.
    std::array<Ref, std::tuple_size<decltype(StreamCore::refs(c))>::value> refs;
    std::size_t i = 0;
    for (Ref* r : StreamCore::refs(c)) refs[i++] = std::move(*r);
    std::string().swap(c.event_bytes);
    // The ring of recorded data lines holds ten entries; sse_count and sse_head index into it.
    std::array<Ref, 10> lines;
    lines.swap(c.sse_lines);
    c.sse_count = c.sse_head = 0;
    c.summary_seen = false;
    pyh::drop_all(calls, [](CallRecord& r) {
        for (Ref* field : CallRecord::refs(r)) field->reset();
    });
    pyh::drop_all(pending);
    for (Ref& r : refs) r.reset();
    for (Ref& r : lines) r.reset();
}

}  // namespace

// Leaves the response normally and ends the stream.
void finish(StreamCore& c) {
    // The tail is recorded first, while the lines are still held. exit_fn is then moved out and
    // the phase set to Done, so a re-entrant advance or a second finish finds no __exit__ to call
    // twice.
    record_ending(c);
    Ref exit_fn = std::move(c.exit_fn);
    c.phase = Phase::Done;
    // __exit__(None, None, None) is the normal way out of a with block. If it raises, the
    // exception propagates and release_all is skipped.
    if (exit_fn) pyh::call(exit_fn, pyh::none(), pyh::none(), pyh::none());
    release_all(c);
}

namespace {

// An exception left the stream's body while the response was open: __exit__(type, value, tb), as the
// with statement does it. Returns true when __exit__ suppressed the exception.
bool exit_with_error(PyObject* exit_fn) {
    // This takes the pending exception; on every path out it is either restored or given up
    // because __exit__ suppressed it.
    Ref exc(PyErr_GetRaisedException());
    Ref tb(PyException_GetTraceback(exc.get()));
    if (!tb) tb = pyh::none();
    Ref r;
    {
        pyh::Handling handling(exc.get());  // whatever __exit__ raises gets this exception as its context
        PyObject* argv[] = {reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get(), tb.get()};
        r = Ref(PyObject_Vectorcall(exit_fn, argv, 3, nullptr));
    }
    // If __exit__ raised, its exception stays set and replaces the original.
    if (!r) return false;
    int suppress = PyObject_IsTrue(r.get());
    // A positive truth value means the original exception is suppressed and dropped. -1 means
    // PyObject_IsTrue failed: its error is left set and false is returned.
    if (suppress != 0) return suppress > 0;
    // A falsy return restores the original exception, as a with statement re-raises it.
    PyErr_SetRaisedException(exc.release());
    return false;
}

bool leave_with_error(StreamCore& c) {
    // exit_fn is moved out and the phase set to Done before __exit__ runs, so __exit__ cannot
    // re-enter a live stream.
    Ref exit_fn = std::move(c.exit_fn);
    c.phase = Phase::Done;
    bool suppressed = exit_with_error(exit_fn.get());
    // The exception left by __exit__ is saved across release_all, whose releases may run host code
    // that would otherwise disturb or clear it.
    pyh::SavedError saved;
    release_all(c);
    saved.restore();
    return suppressed;
}

// A StopIteration escaping a generator becomes RuntimeError (PEP 479).
void stop_iteration_to_runtime_error() {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return;
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_SetString(PyExc_RuntimeError, "generator raised StopIteration");
    PyObject* exc = PyErr_GetRaisedException();
    // PyException_SetCause steals a reference and PyException_SetContext steals the original one,
    // hence the single Py_NewRef.
    PyException_SetCause(exc, Py_NewRef(cause));
    PyException_SetContext(exc, cause);
    PyErr_SetRaisedException(exc);
}

// The advance that a Stop from another thread interrupted ends the stream quietly: what it was about to
// hand out or raise is dropped (an exception outside the Exception family goes on as it is), "stopped"
// is recorded and the response is left as at any normal end. Returns false with an exception set when
// leaving failed (the stream is ended then as after any failure).
bool end_stopped(StreamCore& c, PyObject*& result, bool failed) {
    // A failure outside the Exception family, such as KeyboardInterrupt, is not swallowed by the
    // Stop. Returning false sends it down the ordinary failure path.
    if (failed && !pyh::matches(PyExc_Exception)) return false;
    Py_CLEAR(result);
    PyErr_Clear();
    if (c.phase == Phase::Done) return true;  // it ended by itself meanwhile
    try {
        if (c.debug_logger.get() != Py_None) {
            try {
                pyh::set_item(c.debug_logger.get(), pyh::str("stopped").get(), Py_True);
            } catch (const pyh::PyError&) {
                if (!pyh::matches(PyExc_Exception)) throw;
                PyErr_Clear();  // as for the other diagnostics: a refusing mapping does not turn the Stop into a failure
            }
        }
        // Created means no reply was opened, so there is no __exit__ to call. finish records the
        // tail and leaves the response.
        if (c.phase == Phase::Created) {
            release_all(c);  // stopped before a reply was taken: nothing was read, nothing to leave
        } else {
            finish(c);
        }
        return true;
    } catch (const pyh::PyError&) {
        return false;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
}

// Resumes the stream; `thrown` (an exception instance, borrowed) is raised where it is suspended.
// NULL without an exception set means the stream has ended.
PYH_PASSES_FORCED_UNWIND PyObject* resume(PyObject* self, PyObject* thrown) {
    // Only resume sets and clears `running`, so re-entry and concurrent advances are detected
    // here.
    StreamCore& c = core_of(self);
    const unsigned long me = PyThread_get_thread_ident();
    if (c.running) {
        // Once a Stop or close was issued from another thread, callers other than the runner see
        // the stream as ended. A thrown exception comes straight back to them.
        if ((c.stopped || c.closing) && c.runner != me) {
            // Another thread stopped or is closing the stream: for everyone else it has ended.
            if (thrown) PyErr_SetRaisedException(Py_NewRef(thrown));
            return nullptr;
        }
        // A same-thread re-entry, or a concurrent advance with no Stop, is refused as a Python
        // generator would refuse it.
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    // Returning NULL with no exception set means exhausted. iternext reports that as StopIteration
    // and send/throw raise it themselves.
    if (c.phase == Phase::Done) {
        if (thrown) PyErr_SetRaisedException(Py_NewRef(thrown));
        return nullptr;
    }
    if (thrown && c.phase == Phase::Created) {
        // Nothing has run: the exception comes back as it is (no StopIteration rewrite, nothing to leave).
        release_all(c);
        PyErr_SetRaisedException(Py_NewRef(thrown));
        return nullptr;
    }
    // This holds a reference for the whole advance, so the object survives even if host code drops
    // the last outside reference while it runs.
    Ref keep = Ref::borrow(self);
    c.running = true;
    c.runner = me;
    PyObject* result = nullptr;
    bool failed = false;
    try {
        if (thrown) {
            PyErr_SetRaisedException(Py_NewRef(thrown));
            throw pyh::PyError{};
        }
        // The request is sent only on the first advance, which is why nothing happens before
        // iteration starts.
        if (c.phase == Phase::Created) start(c);
        // A Stop that arrived during start() skips reading entirely.
        if (!c.stopped) result = next_delta(c).release();
    } catch (const pyh::PyError&) {
        failed = true;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        failed = true;
    }
    PYH_PASS_FORCED_UNWIND  // abi::__forced_unwind (a thread the interpreter ends) passes untouched
    catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
        failed = true;
    }
    // end_stopped may turn a failure into a quiet end, or keep a failure that is not an Exception.
    if (c.stopped) failed = !end_stopped(c, result, failed);
    if (failed) {  // the response is left through __exit__ whatever kind of failure ended the stream
        record_failure(c);
        bool suppressed = false;
        // With no exit_fn there is nothing to leave, but the exception is still saved around
        // release_all.
        if (c.exit_fn) {
            suppressed = leave_with_error(c);
        } else {
            pyh::SavedError saved;
            release_all(c);
            saved.restore();
        }
        // When __exit__ suppressed the exception, NULL is returned with no error set, so the
        // stream simply ends.
        if (!suppressed) stop_iteration_to_runtime_error();
    }
    c.running = false;
    return result;
}

// ---- the generator type -----------------------------------------------------------------------------

PyObject* stream_iternext(PyObject* self) { return resume(self, nullptr); }

PyObject* stream_send(PyObject* self, PyObject* value) {
    // The same rule as Python generators. Any other sent value is ignored, because resume receives
    // no value.
    if (core_of(self).phase == Phase::Created && value != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
        return nullptr;
    }
    PyObject* r = resume(self, nullptr);
    // Unlike tp_iternext, send must raise StopIteration itself when the stream ends.
    if (!r && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    return r;
}

PyObject* stream_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        if (nargs < 1) PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        else PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
        return nullptr;
    }
    // Returns NULL if the warning is turned into an error.
    if (nargs > 1 && PyErr_WarnEx(PyExc_DeprecationWarning,
                                  "the (type, exc, tb) signature of throw() is deprecated, "
                                  "use the single-arg signature instead.",
                                  1) < 0)
        return nullptr;
    PyObject* typ = args[0];
    PyObject* val = nargs > 1 ? args[1] : nullptr;
    PyObject* tb = nargs > 2 ? args[2] : nullptr;
    // A tb of None counts as no traceback.
    if (tb == Py_None) tb = nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    Py_INCREF(typ);
    Py_XINCREF(val);
    Py_XINCREF(tb);
    if (PyExceptionClass_Check(typ)) {
        // A class is instantiated with `val` here; on failure the error set by normalization ends
        // up restored at 835 and is returned by 837.
        PyErr_NormalizeException(&typ, &val, &tb);
    } else if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            Py_DECREF(typ);
            Py_DECREF(val);
            Py_XDECREF(tb);
            return nullptr;
        }
        Py_XDECREF(val);
        val = typ;
        typ = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(val)));
        // An instance with no explicit traceback keeps its own.
        if (!tb) tb = PyException_GetTraceback(val);
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        Py_DECREF(typ);
        Py_XDECREF(val);
        Py_XDECREF(tb);
        return nullptr;
    }
    PyErr_Restore(typ, val, tb);
    // Restore followed by GetRaisedException turns the triple into one instance that carries the
    // traceback.
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc) return nullptr;
    // resume only borrows `exc`, so the reference is dropped here.
    PyObject* r = resume(self, exc);
    Py_DECREF(exc);
    if (!r && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    return r;
}

PyObject* stream_close(PyObject* self, PyObject*) {
    StreamCore& c = core_of(self);
    if (c.running) {
        // close() from inside the running advance, on the runner's own thread, is refused.
        if (c.runner == PyThread_get_thread_ident()) {
            PyErr_SetString(PyExc_ValueError, "generator already executing");
            return nullptr;
        }
        // Stop from another thread: the advance in progress ends the stream; this returns at once.
        if (!c.stopped && !c.closing) {
            c.stopped = true;
            // Keeps self alive while wake_runner runs host code.
            Ref keep = Ref::borrow(self);
            if (pyh::guard_rc([&] { wake_runner(c); }) < 0) return nullptr;
        }
        Py_RETURN_NONE;
    }
    // Created means nothing was sent and Done means nothing is held; either way the stream just
    // releases what it has, with no GeneratorExit.
    if (c.phase != Phase::Streaming) {
        release_all(c);
        Py_RETURN_NONE;
    }
    PyObject* exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exit) return nullptr;
    // While `closing` is set, other threads' advances see the stream as ended (see resume).
    c.closing = true;
    PyObject* r = resume(self, exit);
    c.closing = false;
    Py_DECREF(exit);
    // A delta yielded in answer to GeneratorExit is an error, as with Python generators.
    if (r) {
        Py_DECREF(r);
        PyErr_SetString(PyExc_RuntimeError, "generator ignored GeneratorExit");
        return nullptr;
    }
    // Ending, or re-raising StopIteration or GeneratorExit, is a successful close. Any other
    // exception is returned to the caller.
    if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_StopIteration) ||
        PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

void stream_finalize(PyObject* self) {
    // Only a stream with an open reply needs closing at finalization.
    if (core_of(self).phase != Phase::Streaming) return;
    // The finalizer may run while an exception is pending; it is saved, and a failure of close is
    // reported as unraisable instead.
    pyh::SavedError saved;
    Ref closed(stream_close(self, nullptr));
    if (!closed) PyErr_WriteUnraisable(self);
    saved.restore();
}

int stream_traverse(PyObject* self, visitproc visit, void* arg) {
    // Instances of a heap type hold a reference to the type, so the collector must see it.
    Py_VISIT(Py_TYPE(self));
    const StreamCore& c = core_of(self);
    Py_VISIT(c.module.get());
    for (const Ref* r : StreamCore::refs(c)) Py_VISIT(r->get());
    // The recorded lines, call records and pending deltas are visited as well, because they may
    // hold host objects that form cycles.
    for (const Ref& r : c.sse_lines) Py_VISIT(r.get());
    for (const CallRecord& rec : c.calls)
        for (const Ref* r : CallRecord::refs(rec)) Py_VISIT(r->get());
    for (const Ref& d : c.pending) Py_VISIT(d.get());
    return 0;
}

int stream_clear(PyObject* self) {
    StreamCore& c = core_of(self);
    release_all(c);
    // The module reference is kept out of release_all and dropped only here, after everything
    // else, when this local goes out of scope.
    Ref module = std::move(c.module);
    return 0;
}

// The finalizer runs while the stream is still tracked (it may resurrect it); the weak references are
// cleared only once the collector no longer sees it, since their callbacks may run a collection.
void stream_dealloc(PyObject* self) {
    // The type is fetched before the memory is freed, and its reference is dropped last because
    // each instance owns one.
    PyTypeObject* tp = Py_TYPE(self);
    // A finalizer that resurrected the object leaves it alive, so nothing more is torn down.
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyObject_GC_UnTrack(self);
    PyObject_ClearWeakRefs(self);
    core_of(self).~StreamCore();
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* stream_repr(PyObject* self) { return PyUnicode_FromFormat("<generator object stream_raw at %p>", self); }

PyObject* stream_name(PyObject*, void*) { return PyUnicode_FromString("stream_raw"); }

PyMethodDef stream_methods[] = {
    {"send", stream_send, METH_O, "send(arg) -> send 'arg' into generator,\nreturn next yielded value or raise StopIteration."},
    {"throw", pyh::cfunction(stream_throw), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,tb]])\n\nRaise exception in generator, return next yielded value or raise\nStopIteration."},
    {"close", stream_close, METH_NOARGS, "close() -> raise GeneratorExit inside generator."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef stream_getset[] = {
    {"__name__", stream_name, nullptr, nullptr, nullptr},
    {"__qualname__", stream_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot stream_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc)},
    {Py_tp_finalize, reinterpret_cast<void*>(stream_finalize)},
    {Py_tp_traverse, reinterpret_cast<void*>(stream_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(stream_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(stream_repr)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(stream_iternext)},
    {Py_tp_methods, stream_methods},
    {Py_tp_getset, stream_getset},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION means instances come only from stream_raw. MANAGED_WEAKREF lets the
// interpreter keep the weak-reference slot, which stream_dealloc clears.
PyType_Spec stream_spec = {
    "routes.veldrift._StreamRawGenerator",
    sizeof(StreamObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION |
        Py_TPFLAGS_MANAGED_WEAKREF,
    stream_slots,
};

// The keyword-only arguments, checked before anything else happens.
Ref checked_timeout(PyObject* v) {
    // An absent argument gives 300 seconds and None means no time limit. A bool is rejected even
    // though it is an int subclass.
    if (!v) return pyh::integer(300);
    if (v == Py_None) return pyh::none();
    if (PyBool_Check(v) || !(PyLong_Check(v) || PyFloat_Check(v)))
        pyh::raisef(PyExc_TypeError, "stream_raw() argument 'timeout' must be a positive number or None, not %.200s",
                    Py_TYPE(v)->tp_name);
    double seconds = PyFloat_AsDouble(v);
    // Only an int too large for a double overflows here, for example 10**400. It becomes HUGE_VAL
    // and is then rejected as not finite.
    if (seconds == -1.0 && PyErr_Occurred()) {
        if (!pyh::matches(PyExc_OverflowError)) throw pyh::PyError{};
        PyErr_Clear();
        seconds = HUGE_VAL;
    }
    // The negated comparison also rejects NaN, since every comparison with NaN is false.
    if (!(seconds > 0) || !std::isfinite(seconds))
        pyh::raisef(PyExc_ValueError, "stream_raw() argument 'timeout' must be a positive finite number, not %R", v);
    // The caller's object is kept as given, so an int 30 stays an int.
    return Ref::borrow(v);
}

Ref checked_opener(PyObject* v) {
    // An empty Ref tells the request code to use the module's own opener.
    if (!v || v == Py_None) return Ref();
    Ref open = pyh::attr_opt(v, "open");
    if (!open || !PyCallable_Check(open.get()))
        pyh::raisef(PyExc_TypeError,
                    "stream_raw() argument 'opener' must have an open(request, timeout=...) method, not %.200s",
                    Py_TYPE(v)->tp_name);
    return Ref::borrow(v);
}

long checked_retries(PyObject* v) {
    if (!v) return 0;
    if (PyBool_Check(v) || !PyLong_Check(v))
        pyh::raisef(PyExc_TypeError, "stream_raw() argument 'retries' must be int, not %.200s", Py_TYPE(v)->tp_name);
    int overflow = 0;
    long n = PyLong_AsLongAndOverflow(v, &overflow);
    if (n == -1 && PyErr_Occurred()) throw pyh::PyError{};
    // Counts beyond long are clamped, so 2**100 becomes LONG_MAX. A value below zero, in range or
    // not, is a ValueError.
    if (overflow > 0) n = LONG_MAX;
    if (overflow < 0 || n < 0) pyh::raisef(PyExc_ValueError, "stream_raw() argument 'retries' must be >= 0, not %R", v);
    return n;
}

PyObject* py_stream_raw(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return pyh::guard([&] {
        // def stream_raw(url, headers, payload, debug_logger=None, *, timeout=300, opener=None, retries=0)
        static const char* const params[] = {"url", "headers", "payload", "debug_logger", "timeout", "opener", "retries"};
        // PyVectorcall_NARGS strips the offset flag the vectorcall protocol may set in nargs.
        const Py_ssize_t positional = PyVectorcall_NARGS(static_cast<size_t>(nargs));
        // The general parser receives all seven names, so the limit of four positional arguments,
        // before the keyword-only ones, is enforced here.
        if (positional > 4)
            pyh::raisef(PyExc_TypeError, "stream_raw() takes from 3 to 4 positional arguments but %zd were given",
                        positional);
        PyObject* a[7];
        pyh::detail::parse_into("stream_raw", params, 7, 3, args, nargs, kwnames, a);
        // All three checks run before allocation, so a bad argument never creates a stream object.
        Ref timeout = checked_timeout(a[4]);
        Ref opener = checked_opener(a[5]);
        const long retries = checked_retries(a[6]);
        PyTypeObject* tp = module_state(module)->stream_type;
        // A null stream_type means the module's state holds no type yet, so the call fails
        // cleanly.
        if (!tp) pyh::raise(PyExc_SystemError, "routes.veldrift is not initialised");
        PyObject* obj = tp->tp_alloc(tp, 0);
        if (!obj) throw pyh::PyError{};
        // tp_alloc returns raw memory, and the core must be constructed in it before any field is
        // assigned.
        StreamCore& c = *new (&reinterpret_cast<StreamObject*>(obj)->core) StreamCore();
        c.module = Ref::borrow(module);
        c.url = Ref::borrow(a[0]);
        c.headers = Ref::borrow(a[1]);
        c.payload = Ref::borrow(a[2]);
        // An absent debug_logger is stored as None, which the diagnostics test for.
        c.debug_logger = Ref::borrow(a[3] ? a[3] : Py_None);
        c.timeout = std::move(timeout);
        c.opener = std::move(opener);
        c.retries = retries;
        return Ref(obj);
    });
}

}  // namespace
}  // namespace stream

PyMethodDef stream_raw_def = {"stream_raw", pyh::cfunction(stream::py_stream_raw),
                              METH_FASTCALL | METH_KEYWORDS, stream::stream_raw_doc};

// Binding the type to the module lets its instances reach the module state. release() passes the
// new reference to the caller.
PyTypeObject* make_stream_type(PyObject* module) {
    return reinterpret_cast<PyTypeObject*>(pyh::check(PyType_FromModuleAndSpec(module, &stream::stream_spec, nullptr)).release());
}

}  // namespace veldrift
