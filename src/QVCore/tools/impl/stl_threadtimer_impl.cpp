#include "tools/impl/stl_threadtimer_impl.h"

#include <glog/logging.h>

#include <chrono>
#include <exception>
#include <utility>

namespace {

// The ThreadData of the timer whose thread this is, if any.
thread_local const void* t_current_timer = nullptr;

constexpr std::chrono::milliseconds kSleepStep(10);

}  // namespace

ThreadTimerImpl::ThreadTimerImpl() : thread_data(std::make_unique<ThreadData>()) {}

ThreadTimerImpl::~ThreadTimerImpl() {
  CHECK(!OnTimerThread()) << "ThreadTimerImpl destroyed from its own callback";
  Stop();
}

void ThreadTimerImpl::SetInterval(int ms) { thread_data->m_interval_ms.store(ms); }

int ThreadTimerImpl::GetInterval() const { return thread_data->m_interval_ms.load(); }

void ThreadTimerImpl::SetCbk(std::function<void()> cbk) {
  if (OnTimerThread()) {
    LOG(ERROR) << "timer callback not changed: SetCbk called from the callback itself";
    return;
  }
  std::lock_guard<std::mutex> lock(m_owner_mutex);
  if (thread_data->m_running.load()) {
    LOG(ERROR) << "timer callback not changed: the timer is running";
    return;
  }
  // A thread stopped from its own callback may still be in that callback.
  StopAndJoinLocked();
  thread_data->m_callback = std::move(cbk);
}

void ThreadTimerImpl::Start() {
  ThreadData* d = thread_data.get();
  if (OnTimerThread()) {
    // This thread is alive and goes on looping once the callback returns if
    // the flag is set again. It never waits for the owners' mutex: an owner
    // may be holding it while it joins this very thread. Such an owner sets
    // m_joining before it clears the flag, so either this sees m_joining and
    // undoes its store, or the owner's clearing comes after this store.
    d->m_running.store(true);
    if (d->m_joining.load()) d->m_running.store(false);
    return;
  }
  std::lock_guard<std::mutex> lock(m_owner_mutex);
  if (d->m_running.load()) return;
  StopAndJoinLocked();  // a thread stopped from its own callback
  d->m_running.store(true);
  try {
    m_thread = std::thread(&ThreadTimerImpl::run, d);
  } catch (...) {
    d->m_running.store(false);
    throw;
  }
}

void ThreadTimerImpl::Start(int ms) {
  SetInterval(ms);
  Start();
}

void ThreadTimerImpl::Start(int ms, std::function<void()> cbk) {
  SetInterval(ms);
  SetCbk(std::move(cbk));
  Start();
}

void ThreadTimerImpl::Stop() {
  if (OnTimerThread()) {
    // Joining here would wait for this very thread.
    thread_data->m_running.store(false);
    return;
  }
  std::lock_guard<std::mutex> lock(m_owner_mutex);
  StopAndJoinLocked();
}

void ThreadTimerImpl::StopAndJoinLocked() {
  ThreadData* d = thread_data.get();
  d->m_joining.store(true);
  d->m_running.store(false);
  if (m_thread.joinable()) m_thread.join();
  d->m_joining.store(false);
}

bool ThreadTimerImpl::IsRunning() const { return thread_data->m_running.load(); }

bool ThreadTimerImpl::OnTimerThread() const { return t_current_timer == thread_data.get(); }

void ThreadTimerImpl::run(ThreadData* d) {
  t_current_timer = d;
  while (d->m_running.load()) {
    const auto period_start = std::chrono::steady_clock::now();
    const int interval_ms = d->m_interval_ms.load();
    while (d->m_running.load() &&
           std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - period_start)
                   .count() < interval_ms) {
      std::this_thread::sleep_for(kSleepStep);
    }
    if (d->m_running.load() && d->m_callback) {
      try {
        d->m_callback();
      } catch (const std::exception& e) {
        LOG(ERROR) << "timer callback ended by an exception: " << e.what();
      } catch (...) {
        LOG(ERROR) << "timer callback ended by an unknown exception";
      }
    }
  }
  t_current_timer = nullptr;
}
