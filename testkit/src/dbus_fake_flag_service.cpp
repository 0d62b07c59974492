/*
 * Answers and emits D-Bus messages from one background thread, which alternates between processing
 * the connection and running closures that other threads hand over. Each "Get" is recorded, then
 * answered at once or kept with a reference, the answer coming from the scripted queue first and
 * the flag table otherwise. Other threads touch only the mutex-guarded state directly; whatever
 * needs the connection is queued, announced through an eventfd and waited for. The connection
 * belongs to the constructing thread until the loop starts, and to the destroying thread again
 * after the join.
 */
#include "blocksupport/testkit/dbus_fake_flag_service.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

// `r` is a negative errno value, as sd-bus returns it, so it is negated for strerror.
std::runtime_error failure(const std::string& what, int r) {
  return std::runtime_error("fake flag service: " + what + ": " + std::strerror(-r));
}

// Returns the milliseconds from now until the absolute CLOCK_MONOTONIC time `until_usec`
// (rounded up, at least 0), or -1 for "no deadline".
int poll_timeout_ms(uint64_t until_usec) {
  if (until_usec == UINT64_MAX) return -1;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t now_usec =
      static_cast<uint64_t>(now.tv_sec) * 1'000'000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
  if (until_usec <= now_usec) return 0;
  // Rounding up avoids waking just before the deadline and spinning: 1500 usec away gives (1500 +
  // 999) / 1000 = 2 ms, not 1. The cap of 60000 ms keeps the value within int; after an early wake
  // the loop simply computes the rest again.
  const uint64_t ms = (until_usec - now_usec + 999u) / 1000u;
  return ms > 60'000u ? 60'000 : static_cast<int>(ms);
}

}  // namespace

namespace blocksupport::testkit {

FakeFlagService::Answer FakeFlagService::Answer::with(Entries entries) {
  Answer answer;
  answer.entries = std::move(entries);
  return answer;
}

FakeFlagService::Answer FakeFlagService::Answer::error(std::string name, std::string message) {
  Answer answer;
  answer.kind = Kind::error;
  answer.error_name = std::move(name);
  answer.error_message = std::move(message);
  return answer;
}

FakeFlagService::Answer FakeFlagService::Answer::wrong_signature() {
  Answer answer;
  answer.kind = Kind::wrong_signature;
  return answer;
}

// The object is registered before the name is requested, so a call routed by name finds its
// handler. The thread starts last because the loop uses both the connection and the eventfd. A
// throwing constructor gets no destructor call, so the failure path releases the slot and the
// connection itself.
FakeFlagService::FakeFlagService(const std::string& address) {
  int r = sd_bus_new(&bus_);
  if (r < 0) throw failure("sd_bus_new", r);
  r = sd_bus_set_address(bus_, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
  if (r >= 0) r = sd_bus_start(bus_);
  if (r >= 0) r = sd_bus_add_object(bus_, &object_slot_, kPath, on_message, this);
  // Synchronous: the name is ours when this returns, before any test call is made.
  if (r >= 0) r = sd_bus_request_name(bus_, kName, 0);
  if (r >= 0) {
    // Non-blocking, because the loop reads it after every poll, including those ended by the bus
    // or a timeout, when the counter may be zero.
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) r = -errno;
  }
  if (r < 0) {
    sd_bus_slot_unref(object_slot_);
    sd_bus_flush_close_unref(bus_);
    throw failure("cannot serve " + std::string(kName) + " on " + address, r);
  }
  thread_ = std::thread(&FakeFlagService::loop, this);
}

FakeFlagService::~FakeFlagService() {
  {
    // The flag is set before the wake-up is written. If the loop has already looked at the flag,
    // the non-zero counter makes its next poll return at once, so the join cannot wait on a
    // sleeping thread.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  const uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  thread_.join();
  // The thread is gone, so the connection may now be used here.
  for (sd_bus_message* call : held_) sd_bus_message_unref(call);
  // Synchronous, so that the bus no longer routes calls to this service when the destructor ends.
  sd_bus_release_name(bus_, kName);
  sd_bus_slot_unref(object_slot_);
  sd_bus_flush_close_unref(bus_);
  close(wake_fd_);
}

void FakeFlagService::set_flag(const std::string& name, bool value) {
  std::lock_guard<std::mutex> lock(mutex_);
  table_[name] = value;
}

void FakeFlagService::queue_answer(Answer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_.push_back(std::move(answer));
}

void FakeFlagService::hold_calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  holding_ = true;
}

void FakeFlagService::release_held_calls() {
  // Runs on the service's thread, so no new "Get" is handled between clearing the flag and
  // answering the kept calls. Those calls see the table and the queued answers as they are now,
  // not as they were on arrival.
  run_on_service_thread([this] {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      holding_ = false;
    }
    std::vector<sd_bus_message*> held;
    held.swap(held_);
    for (sd_bus_message* call : held) {
      answer(call);
      sd_bus_message_unref(call);
    }
    return 0;
  });
}

std::vector<std::vector<std::string>> FakeFlagService::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::size_t FakeFlagService::get_calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

void FakeFlagService::emit_features_set(const std::vector<std::string>& names) {
  // Capturing `names` by reference is sound because the caller blocks until the closure has run.
  const int r = run_on_service_thread([this, &names] {
    sd_bus_message* signal = nullptr;
    int result = sd_bus_message_new_signal(bus_, &signal, kPath, kInterface, "FeaturesSet");
    if (result >= 0) result = sd_bus_message_open_container(signal, 'a', "s");
    for (const std::string& name : names) {
      if (result >= 0) result = sd_bus_message_append(signal, "s", name.c_str());
    }
    if (result >= 0) result = sd_bus_message_close_container(signal);
    if (result >= 0) result = sd_bus_send(bus_, signal, nullptr);
    sd_bus_message_unref(signal);
    return result;
  });
  if (r < 0) ADD_FAILURE() << "fake flag service: emitting FeaturesSet: " << std::strerror(-r);
}

void FakeFlagService::emit_features_set_wrong_signature(const std::string& name) {
  const int r = run_on_service_thread([this, &name] {
    return sd_bus_emit_signal(bus_, kPath, kInterface, "FeaturesSet", "s", name.c_str());
  });
  if (r < 0) ADD_FAILURE() << "fake flag service: emitting FeaturesSet: " << std::strerror(-r);
}

int FakeFlagService::on_message(sd_bus_message* message, void* userdata, sd_bus_error*) {
  // Returning 0 leaves any other message to sd-bus's own handling.
  if (sd_bus_message_is_method_call(message, kInterface, "Get") <= 0) return 0;
  return static_cast<FakeFlagService*>(userdata)->handle_get(message);
}

// Returning 1 tells sd-bus the call is dealt with, even when it is only kept for later. A call
// whose arguments cannot be read as a string array returns the error before it is recorded.
int FakeFlagService::handle_get(sd_bus_message* call) {
  char** names = nullptr;
  const int r = sd_bus_message_read_strv(call, &names);
  if (r < 0) return r;
  std::vector<std::string> requested;
  // sd_bus_message_read_strv allocates the array and each string, so both are freed here.
  for (char** name = names; name != nullptr && *name != nullptr; ++name) {
    requested.emplace_back(*name);
    std::free(*name);
  }
  std::free(names);

  bool hold = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(std::move(requested));
    hold = holding_;
  }
  if (hold) {
    // The extra reference keeps the message alive after this callback; releasing the calls or
    // destroying the service drops it.
    held_.push_back(sd_bus_message_ref(call));
  } else {
    answer(call);
  }
  return 1;
}

// Picks the answer under the mutex and sends it after unlocking. With a table of a=true, b=false,
// a request for b, x, a yields b=false, a=true: unknown names are left out, and a name requested
// twice appears twice.
void FakeFlagService::answer(sd_bus_message* call) {
  Answer reply_with;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!answers_.empty()) {
      reply_with = std::move(answers_.front());
      answers_.pop_front();
    } else {
      // The call's request was recorded on arrival; answer what it asked for.
      sd_bus_message_rewind(call, 1);
      char** names = nullptr;
      if (sd_bus_message_read_strv(call, &names) >= 0) {
        for (char** name = names; name != nullptr && *name != nullptr; ++name) {
          const auto found = table_.find(*name);
          if (found != table_.end()) reply_with.entries.emplace_back(found->first, found->second);
          std::free(*name);
        }
        std::free(names);
      }
    }
  }

  int r = 0;
  switch (reply_with.kind) {
    case Answer::Kind::entries: {
      sd_bus_message* reply = nullptr;
      r = sd_bus_message_new_method_return(call, &reply);
      if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "{sb}");
      // After a failed step `r` stays negative, which skips the remaining steps and reaches the
      // report at the end. A D-Bus boolean is passed as an int.
      for (const auto& [name, value] : reply_with.entries) {
        if (r >= 0) r = sd_bus_message_append(reply, "{sb}", name.c_str(), value ? 1 : 0);
      }
      if (r >= 0) r = sd_bus_message_close_container(reply);
      if (r >= 0) r = sd_bus_send(bus_, reply, nullptr);
      sd_bus_message_unref(reply);
      break;
    }
    case Answer::Kind::error:
      // The message goes through "%s" so that percent signs in it are taken literally.
      r = sd_bus_reply_method_errorf(call, reply_with.error_name.c_str(), "%s",
                                     reply_with.error_message.c_str());
      break;
    case Answer::Kind::wrong_signature:
      r = sd_bus_reply_method_return(call, "a{ss}", 1, "flag", "on");
      break;
  }
  if (r < 0) ADD_FAILURE() << "fake flag service: answering Get: " << std::strerror(-r);
}

// Must not be called on the service's thread, which would then wait for itself.
int FakeFlagService::run_on_service_thread(std::function<int()> work) {
  int result = 0;
  bool finished = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    work_.push_back([&] {
      const int r = work();
      // `result` and `finished` live on the waiting caller's stack. Notifying under the mutex
      // keeps the caller from returning before this closure has finished with them.
      std::lock_guard<std::mutex> inner(mutex_);
      result = r;
      finished = true;
      done_.notify_all();
    });
  }
  const uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] { return finished; });
  return result;
}

void FakeFlagService::loop() {
  bool connected = true;
  for (;;) {
    if (connected) {
      int r;
      do {
        r = sd_bus_process(bus_, nullptr);
      } while (r > 0);
      if (r < 0) {
        ADD_FAILURE() << "fake flag service: processing the bus: " << std::strerror(-r);
        // The loop carries on without the bus, so queued work still runs and its callers are not
        // left waiting.
        connected = false;
      }
    }

    std::deque<std::function<void()>> work;
    bool stop = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      work.swap(work_);
      stop = stopping_;
    }
    // Run with the mutex released, since the closures lock it themselves. Work taken together with
    // the stop flag still runs before the thread ends.
    for (auto& item : work) item();
    if (stop) return;
    // Work may have queued output or read input: process again before waiting.
    if (!work.empty()) continue;

    // poll ignores a negative descriptor, so the second entry is inert while disconnected.
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {-1, 0, 0}};
    int timeout = -1;
    if (connected) {
      fds[1].fd = sd_bus_get_fd(bus_);
      fds[1].events = static_cast<short>(sd_bus_get_events(bus_));
      uint64_t until = UINT64_MAX;
      if (sd_bus_get_timeout(bus_, &until) >= 0) timeout = poll_timeout_ms(until);
    }
    poll(fds, 2, timeout);
    // One read resets the counter however many writes it holds; the next pass takes all the queued
    // work together.
    uint64_t wakes = 0;
    (void)!read(wake_fd_, &wakes, sizeof wakes);
  }
}

}  // namespace blocksupport::testkit
