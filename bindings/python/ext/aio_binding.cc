// _AioClient: the core of ravodur.aio.Client. Each call plans its requests,
// hands them to the client's AsyncClient and gives an asyncio future; the
// running loop watches the client's descriptor (add_reader: the epoll set
// of its socket) and the nearest deadline (call_later), and calls back in.
// No thread waits: the interpreter lock stays with the loop.
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>

#include "bindings/python/ext/arguments.h"
#include "bindings/python/ext/bindings.h"
#include "bindings/python/ext/client_options.h"
#include "client/async_client.h"
#include "client/call_plan.h"
#include "client/plc_file.h"
#include "client/values.h"

namespace ravodur::python {
namespace {

// A timer that fires a little early (a loop that counts whole
// milliseconds) only re-arms itself; a little late costs nothing.
constexpr double kTimerSlack = 0.001;

// Seconds on the steady clock, the scale that TimeLeft's offsets are added to. Reschedule uses it
// only to record when the armed timer is due, so comparing two due times is not upset by changes
// to the wall clock.
double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Host for the AsyncClient core, which reports each ended call to Done. Each call is keyed by the
// CallId taken before it is submitted and waits in pending_ with its asyncio future and its result
// builder until Done or Cancel removes it.
class AioClient final : public AsyncClient::Host {
 public:
  // asyncio.get_running_loop is looked up once so Bind can call it on every call. client_ is
  // declared last, so it is built after pending_ and the other members that it reaches through
  // this host.
  explicit AioClient(ClientOptions options)
      : get_running_loop_(py::module_::import("asyncio").attr("get_running_loop")),
        client_(std::make_unique<AsyncClient>(std::move(options), *this)) {
    // on_ready_ is the reader callback that Bind registers with add_reader. When the descriptor
    // becomes readable, the core handles what arrived, which may complete calls through Done, and
    // the timer is then moved to the new nearest deadline.
    on_ready_ = py::cpp_function([this] {
      client_->HandleReady();
      Reschedule();
    });
    // timer_ is cleared first because this handle has already fired, so the CancelTimer inside
    // Reschedule must not cancel it. Advance then lets the core act on deadlines that have passed.
    on_timer_ = py::cpp_function([this] {
      timer_ = py::none();
      client_->Advance();
      Reschedule();
    });
  }

  // Unwatch reads the descriptor from client_, so it runs before client_ is reset. The timer and
  // the reader callback both capture this, so they are taken off the loop before the object goes
  // away.
  ~AioClient() override {
    CancelTimer();
    Unwatch();
    client_.reset();
  }

  // Copying is deleted because the callbacks capture this and the core was given *this as its
  // host.
  AioClient(const AioClient&) = delete;
  AioClient& operator=(const AioClient&) = delete;

  const ClientOptions& options() const { return client_->options(); }
  const CallPlanner& plan() const { return client_->planner(); }

  // Starts call on the running loop; the future's result is made by result
  // once the call has ended well.
  py::object Submit(Call call, std::function<py::object()> result, bool monitored = false) {
    // Both lambdas capture by reference, which holds because Start runs submit before it returns.
    // The monitored flag goes to the core unchanged; only read_monitor sets it.
    return Start(std::move(result), [&] { client_->Submit(std::move(call), monitored); });
  }

  // The monitor registration, which the core keeps for the registrations a
  // new socket or connection needs.
  py::object Register(const std::vector<std::string>& words,
                      const std::vector<std::string>& dwords) {
    // The registration's future resolves to None because there is nothing to read back.
    return Start([] { return py::object(py::none()); },
                 [&] { client_->SubmitRegistration(words, dwords); });
  }

  // Makes the future of the call submit submits, which result completes.
  template <typename F>
  py::object Start(std::function<py::object()> result, F&& submit) {
    // Bind runs first so the future is created on the loop that watches the descriptor. The id is
    // read with next_id and the entry is stored before submit runs, so pending_ already holds the
    // future when the core reports on that id.
    Bind();
    py::object future = loop_.attr("create_future")();
    const AsyncClient::CallId id = client_->next_id();
    pending_.emplace(id, Pending{future, std::move(result)});
    // If planning or submission throws, the entry is erased so no future is left waiting forever,
    // and the exception reaches Python at the call instead of through the future.
    try {
      submit();
    } catch (...) {
      pending_.erase(id);
      throw;
    }
    // The new call may have a deadline nearer than the timer already armed.
    Reschedule();
    return future;
  }

  // The caller stopped waiting for future (a cancelled task): its request
  // is given up, and the link is left fit for the next call.
  void Cancel(py::handle future) {
    // This is a linear search by the identity of the Python object, since pending_ is keyed by
    // CallId and the caller holds only the future. A future that is not found, such as one already
    // completed, is ignored.
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->second.future.ptr() != future.ptr()) continue;
      const AsyncClient::CallId id = it->first;
      // The entry is erased before client_->Cancel, so a later Done for this id finds nothing and
      // sets no result on the abandoned future.
      pending_.erase(it);
      client_->Cancel(id);
      Reschedule();
      return;
    }
  }

  void Close() {
    // The timer is cancelled after the core is closed. The descriptor stays registered with the
    // loop and pending_ is left unchanged.
    client_->Close();
    CancelTimer();
  }

  // Copies the core's counters into a plain dict, one key per counter.
  py::dict Statistics() const {
    const Client::Statistics st = client_->statistics();
    py::dict d;
    d["requests"] = st.requests;
    d["retries"] = st.retries;
    d["strangers_dropped"] = st.strangers_dropped;
    d["unmatched_dropped"] = st.unmatched_dropped;
    d["stale_drained"] = st.stale_drained;
    d["reconnects"] = st.reconnects;
    return d;
  }

  // AsyncClient::Host.
  void Done(AsyncClient::CallId id, std::exception_ptr error) override {
    // An id missing from pending_ was already cancelled or already completed.
    const auto it = pending_.find(id);
    if (it == pending_.end()) return;
    // The entry is moved out and erased before any Python call, so an exception from the future's
    // methods cannot leave it behind.
    Pending p = std::move(it->second);
    pending_.erase(it);
    try {
      // A future that is already done, for example cancelled with its task, must not be given a
      // result; asyncio raises InvalidStateError in that case.
      if (p.future.attr("done")().cast<bool>()) return;
      if (error) {
        p.future.attr("set_exception")(ErrorObject(error));
        return;
      }
      py::object value;
      // The builder turns the buffers the plan filled into Python objects. A failure there,
      // whether Python or C++, fails the future instead of escaping into the core.
      try {
        value = p.result();
      } catch (py::error_already_set& e) {
        p.future.attr("set_exception")(e.value());
        return;
      } catch (...) {
        p.future.attr("set_exception")(ErrorObject(std::current_exception()));
        return;
      }
      p.future.attr("set_result")(value);
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("completing a ravodur.aio.Client call");
    }
  }

 private:
  // Holds the future handed to Python and the closure that builds its value from the shared
  // buffers captured at submission.
  struct Pending {
    py::object future;
    std::function<py::object()> result;
  };

  // Takes the running loop. A client moves to another loop only when idle
  // (a test's loop per test): its socket closes and its descriptor leaves
  // the old loop.
  void Bind() {
    // get_running_loop raises RuntimeError when no loop is running, so every call must come from a
    // coroutine or a loop callback.
    py::object loop = get_running_loop_();
    if (loop.is(loop_)) return;
    // On the first call loop_ is still None, so nothing is closed and the descriptor is simply
    // registered below.
    if (!loop_.is_none()) {
      if (!pending_.empty()) {
        throw std::runtime_error(
            "this ravodur.aio.Client has calls under way on another event loop");
      }
      client_->Close();
      CancelTimer();
      Unwatch();
    }
    loop.attr("add_reader")(client_->Descriptor(), on_ready_);
    loop_ = loop;
  }

  void Unwatch() {
    // There is nothing to remove before the first Bind or after an earlier Unwatch.
    if (loop_.is_none()) return;
    // A loop that is closed already has nothing to remove; from a
    // destructor nothing may raise.
    try {
      if (!loop_.attr("is_closed")().cast<bool>()) {
        loop_.attr("remove_reader")(client_->Descriptor());
      }
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("removing a ravodur.aio.Client from its event loop");
    }
    // loop_ goes back to None so the next Bind treats any loop as new.
    loop_ = py::none();
  }

  void Reschedule() {
    // A deadline that is not finite means the core has nothing timed, and any armed timer is left
    // in place.
    const double left = client_->TimeLeft();
    if (!std::isfinite(left)) return;
    const double at = Now() + left;
    // A timer due first fires, finds nothing ended and re-arms for this.
    if (!timer_.is_none() && timer_at_ <= at) return;
    // Otherwise either no timer is armed or the armed one is due too late. For example, with Now
    // at 10.00 and left at 0.20, at is 10.20; a timer due at 10.50 is cancelled and
    // call_later(0.201) replaces it, while a timer due at 10.10 would have been kept.
    CancelTimer();
    // A deadline already past gives a negative left, clamped to 0 so the loop runs the timer on
    // its next pass. timer_at_ stores the deadline itself, without the slack.
    timer_ = loop_.attr("call_later")(std::max(left, 0.0) + kTimerSlack, on_timer_);
    timer_at_ = at;
  }

  void CancelTimer() {
    if (timer_.is_none()) return;
    // timer_ returns to None so Reschedule sees that no timer is armed.
    timer_.attr("cancel")();
    timer_ = py::none();
  }

  py::object get_running_loop_;
  py::object loop_ = py::none();
  py::object on_ready_;
  py::object on_timer_;
  py::object timer_ = py::none();
  // timer_at_ is meaningful only while timer_ is not None.
  double timer_at_ = 0;
  // Futures still waiting for the core, keyed by the id taken in Start.
  std::unordered_map<AsyncClient::CallId, Pending> pending_;
  std::unique_ptr<AsyncClient> client_;
};

// Factory for py::init. It builds the options from the constructor's arguments, then sets series
// and password in a separate step.
std::unique_ptr<AioClient> MakeAioClient(const std::string& host, IntArg port,
                                         const std::string& frame, const std::string& code,
                                         const std::string& transport, double timeout,
                                         IntArg local_port, IntArg network, IntArg pc,
                                         IntArg module_io, IntArg station, IntArg monitoring_timer,
                                         bool octal_xy, IntArg retries, const std::string& series,
                                         const py::object& password) {
  ClientOptions o =
      ClientOptionsFrom(host, port, frame, code, transport, timeout, local_port, network, pc,
                        module_io, station, monitoring_timer, octal_xy, retries);
  SetSeriesAndPassword(o, series, password);
  return std::make_unique<AioClient>(std::move(o));
}

// count is a number of values, not words: n values of T are read as n * WordsPer<T>() words and
// converted back with FromWords.
template <typename T>
py::object ReadTyped(AioClient& c, const std::string& address, IntArg count) {
  const size_t n = CountFrom(count);
  // Zero is rejected before any call is planned, so no future is created.
  if (n == 0) throw std::invalid_argument("a read of 0 values");
  // Only 32-bit integer types can take the double-word path; float, which is also four bytes, is
  // excluded by is_integral_v.
  if constexpr (std::is_integral_v<T> && sizeof(T) == 4) {
    // The iQ-R 32-bit current values: one value a point, as double words.
    if (c.plan().IsDwordDevice(address)) {
      // The plan fills this buffer when the reply arrives, and the result closure reads it later,
      // so both hold it through a shared_ptr.
      auto dwords = std::make_shared<std::vector<uint32_t>>();
      return c.Submit(c.plan().ReadDwords(address, n, dwords), [dwords] {
        return py::object(ListOf(std::vector<T>(dwords->begin(), dwords->end())));
      });
    }
  }
  auto words = std::make_shared<std::vector<uint16_t>>();
  return c.Submit(c.plan().ReadWords(address, n * values::WordsPer<T>(), words),
                  [words] { return py::object(ListOf(values::FromWords<T>(*words))); });
}

template <typename T>
py::object WriteTyped(AioClient& c, const std::string& address, py::handle values,
                      const char* type_name) {
  // Values are converted before any call is planned, so a bad value raises at the call rather than
  // failing the future.
  std::vector<T> v;
  if constexpr (std::is_floating_point_v<T>) {
    v = RealsFrom<T>(values);
  } else {
    v = IntegersFrom<T>(values, type_name);
  }
  if constexpr (std::is_integral_v<T> && sizeof(T) == 4) {
    if (c.plan().IsDwordDevice(address)) {
      return c.Submit(c.plan().WriteDwords(address, std::vector<uint32_t>(v.begin(), v.end())),
                      [] { return py::object(py::none()); });
    }
  }
  return c.Submit(c.plan().WriteWords(address, values::ToWords<T>(std::span<const T>(v)),
                                      values::WordsPer<T>()),
                  [] { return py::object(py::none()); });
}

// Result builder for calls that return nothing, passed where a std::function is expected.
py::object None() {
  return py::none();
}

}  // namespace

void BindAioClient(py::module_& m) {
  py::class_<AioClient> c(m, "_AioClient",
                          "The core of ravodur.aio.Client: each call gives an asyncio future.");
  // Every argument after port is keyword-only. These defaults are what ravodur.aio.Client gets
  // when an argument is omitted.
  c.def(py::init(&MakeAioClient), py::arg("host") = "127.0.0.1", py::arg("port") = 5000,
        py::kw_only(), py::arg("frame") = "3E", py::arg("code") = "binary",
        py::arg("transport") = "udp", py::arg("timeout") = 1.0, py::arg("local_port") = 0,
        py::arg("network") = 0, py::arg("pc") = 0xFF, py::arg("module_io") = 0x03FF,
        py::arg("station") = 0, py::arg("monitoring_timer") = 4, py::arg("octal_xy") = false,
        py::arg("retries") = 0, py::arg("series") = "ql", py::arg("password") = py::none());
  c.def_static(
      "named",
      [](const std::string& name, const py::object& path) {
        // A path of None gives the default file through PathOrDefault.
        return std::make_unique<AioClient>(LoadNamedPlc(PathOrDefault(path), name));
      },
      py::arg("name"), py::arg("path") = py::none(),
      "The core of the PLC called name in the named-PLC file, as ravodur.Client.named reads "
      "it, its password included.");
  BindOptionProperties(c);
  c.def("__repr__",
        [](const AioClient& s) { return ClientRepr("ravodur.aio.Client", s.options()); });
  // Takes a future returned by an earlier call on this client.
  c.def("cancel", &AioClient::Cancel, py::arg("future"));
  c.def("close", &AioClient::Close);
  c.def("statistics", &AioClient::Statistics);

  c.def(
      "read_words",
      [](AioClient& c, const std::string& address, IntArg count) {
        auto out = std::make_shared<std::vector<uint16_t>>();
        return c.Submit(c.plan().ReadWords(address, CountFrom(count), out),
                        [out] { return py::object(ListOf(*out)); });
      },
      py::arg("address"), py::arg("count") = 1);
  c.def(
      "write_words",
      [](AioClient& c, const std::string& address, py::object values) {
        return c.Submit(c.plan().WriteWords(address, WordsFrom(values)), None);
      },
      py::arg("address"), py::arg("values"));
  c.def(
      "read_bits",
      [](AioClient& c, const std::string& address, IntArg count) {
        auto out = std::make_shared<std::vector<bool>>();
        return c.Submit(c.plan().ReadBits(address, CountFrom(count), out),
                        [out] { return py::object(ListOf(*out)); });
      },
      py::arg("address"), py::arg("count") = 1);
  c.def(
      "write_bits",
      [](AioClient& c, const std::string& address, py::object values) {
        return c.Submit(c.plan().WriteBits(address, BitsFrom(values)), None);
      },
      py::arg("address"), py::arg("values"));
  c.def(
      "read_words_many",
      [](AioClient& c, py::object areas) {
        // Every area is checked before the first request is sent.
        std::vector<std::pair<Call, std::shared_ptr<std::vector<uint16_t>>>> calls;
        for (py::handle item : areas) {
          auto pair = item.cast<py::tuple>();
          if (pair.size() != 2) throw py::type_error("an area is an (address, count) pair");
          auto out = std::make_shared<std::vector<uint16_t>>();
          calls.emplace_back(
              c.plan().ReadWordsOnce(pair[0].cast<std::string>(), CountFrom(pair[1]), out), out);
        }
        // There is one future per area, in the given order. Each area is a separate Submit, so the
        // futures complete independently.
        py::list futures;
        for (auto& [call, out] : calls) {
          futures.append(
              c.Submit(std::move(call), [out = out] { return py::object(ListOf(*out)); }));
        }
        return futures;
      },
      py::arg("areas"));

  c.def("read_int16", &ReadTyped<int16_t>, py::arg("address"), py::arg("count") = 1);
  c.def("read_uint16", &ReadTyped<uint16_t>, py::arg("address"), py::arg("count") = 1);
  c.def("read_int32", &ReadTyped<int32_t>, py::arg("address"), py::arg("count") = 1);
  c.def("read_uint32", &ReadTyped<uint32_t>, py::arg("address"), py::arg("count") = 1);
  c.def("read_float", &ReadTyped<float>, py::arg("address"), py::arg("count") = 1);
  c.def("read_double", &ReadTyped<double>, py::arg("address"), py::arg("count") = 1);
  // Registers one write method per type. Each closes over its typed function and the type name
  // that is handed to the integer conversion.
  const auto write = [&c](const char* name, auto typed, const char* type_name) {
    c.def(
        name,
        [typed, type_name](AioClient& self, const std::string& address, py::object values) {
          return typed(self, address, values, type_name);
        },
        py::arg("address"), py::arg("values"));
  };
  write("write_int16", &WriteTyped<int16_t>, "int16");
  write("write_uint16", &WriteTyped<uint16_t>, "uint16");
  write("write_int32", &WriteTyped<int32_t>, "int32");
  write("write_uint32", &WriteTyped<uint32_t>, "uint32");
  write("write_float", &WriteTyped<float>, "float32");
  write("write_double", &WriteTyped<double>, "float64");

  c.def(
      "read_text",
      [](AioClient& c, const std::string& address, IntArg chars) {
        const size_t n = CountFrom(chars);
        if (n == 0) throw std::invalid_argument("a text of 0 characters");
        auto words = std::make_shared<std::vector<uint16_t>>();
        // Characters are packed two to a word, so (n + 1) / 2 rounds up: 5 characters read 3
        // words, and TextFromWords keeps n of them.
        return c.Submit(c.plan().ReadWords(address, (n + 1) / 2, words), [words, n] {
          return py::object(py::str(values::TextFromWords(*words, n)));
        });
      },
      py::arg("address"), py::arg("chars"));
  c.def(
      "write_text",
      [](AioClient& c, const std::string& address, const std::string& text, IntArg size) {
        const size_t n = CountFrom(size);
        if (n == 0) throw std::invalid_argument("a text area of 0 bytes");
        std::string why;
        auto words = values::TextToWords(text, n, &why);
        // When TextToWords gives no words, its reason is raised as a C++ invalid_argument, which
        // pybind11 turns into ValueError.
        if (!words) throw std::invalid_argument(why);
        return c.Submit(c.plan().WriteWords(address, std::move(*words)), None);
      },
      py::arg("address"), py::arg("text"), py::arg("size"));
  c.def(
      "read_word_bit",
      [](AioClient& c, const std::string& address) {
        auto out = std::make_shared<bool>(false);
        return c.Submit(c.plan().ReadWordBit(address, out),
                        [out] { return py::object(py::bool_(*out)); });
      },
      py::arg("address"));
  c.def(
      "read_modify_write_word_bit",
      [](AioClient& c, const std::string& address, bool on) {
        return c.Submit(c.plan().ReadModifyWriteWordBit(address, on), None);
      },
      py::arg("address"), py::arg("on"));

  c.def(
      "read_random",
      [](AioClient& c, py::object words, py::object dwords) {
        auto out = std::make_shared<RandomReadResult>();
        return c.Submit(
            c.plan().ReadRandom(AddressesFrom(words), AddressesFrom(dwords), out),
            [out] { return py::object(py::make_tuple(ListOf(out->words), ListOf(out->dwords))); });
      },
      py::arg("words"), py::arg("dwords") = py::tuple());
  c.def(
      "write_random_words",
      [](AioClient& c, py::object words, py::object dwords) {
        const auto w = PairsFrom<uint16_t>(words, "word");
        const auto d = PairsFrom<uint32_t>(dwords, "dword");
        return c.Submit(c.plan().WriteRandomWords(w, d), None);
      },
      py::arg("words"), py::arg("dwords") = py::tuple());
  c.def(
      "write_random_bits",
      [](AioClient& c, py::object bits) {
        return c.Submit(c.plan().WriteRandomBits(PairsFrom<bool>(bits, "bit")), None);
      },
      py::arg("bits"));
  c.def(
      "read_blocks",
      [](AioClient& c, py::object word_blocks, py::object bit_blocks) {
        auto out = std::make_shared<std::vector<uint16_t>>();
        return c.Submit(c.plan().ReadBlocks(BlocksFrom(word_blocks), BlocksFrom(bit_blocks), out),
                        [out] { return py::object(ListOf(*out)); });
      },
      py::arg("word_blocks"), py::arg("bit_blocks") = py::tuple());

  c.def(
      "remote_run",
      [](AioClient& c, bool force, const std::string& clear) {
        return c.Submit(c.plan().RemoteRun(force, ClearFrom(clear)), None);
      },
      py::arg("force") = false, py::arg("clear") = "none");
  c.def("remote_stop", [](AioClient& c) { return c.Submit(c.plan().RemoteStop(), None); });
  c.def(
      "remote_pause",
      [](AioClient& c, bool force) { return c.Submit(c.plan().RemotePause(force), None); },
      py::arg("force") = false);
  c.def("remote_reset", [](AioClient& c) { return c.Submit(c.plan().RemoteReset(), None); });
  c.def(
      "unlock",
      [](AioClient& c, const std::string& password) {
        return c.Submit(c.plan().Unlock(password), None);
      },
      py::arg("password"));
  c.def(
      "lock",
      [](AioClient& c, const std::string& password) {
        return c.Submit(c.plan().Lock(password), None);
      },
      py::arg("password"));
  c.def(
      "ping",
      [](AioClient& c, const std::string& data) {
        // The echoed data lands in a buffer that no result reads, so the future resolves to None.
        return c.Submit(c.plan().Loopback(data, std::make_shared<std::string>()), None);
      },
      py::arg("data") = "0123456789ABCDEF");
  c.def("clear_error", [](AioClient& c) { return c.Submit(c.plan().ClearError(), None); });
  c.def(
      "register_monitor",
      [](AioClient& c, py::object words, py::object dwords) {
        return c.Register(AddressesFrom(words), AddressesFrom(dwords));
      },
      py::arg("words"), py::arg("dwords") = py::tuple());
  c.def(
      "read_monitor",
      [](AioClient& c, uint32_t words, uint32_t dwords) {
        auto out = std::make_shared<RandomReadResult>();
        return c.Submit(
            c.plan().ReadMonitor(words, dwords, out),
            [out] { return py::object(py::make_tuple(ListOf(out->words), ListOf(out->dwords))); },
            true);
      },
      py::arg("words"), py::arg("dwords"));
  c.def("cpu_model", [](AioClient& c) {
    auto out = std::make_shared<CpuModel>();
    return c.Submit(c.plan().ReadCpuModel(out), [out] { return py::cast(*out); });
  });
}

}  // namespace ravodur::python
