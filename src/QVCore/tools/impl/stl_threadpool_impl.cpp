#include "tools/impl/stl_threadpool_impl.h"

#include <glog/logging.h>

#include <exception>
#include <utility>

#include "tools/impl/threadpool.h"

// Counts one caller in `m_pool_users` for as long as it may touch `pool`.
class ThreadPoolImpl::PoolUse {
 public:
  explicit PoolUse(ThreadPoolImpl& owner) : owner_(owner), entered_(owner.EnterPoolUse()) {}
  ~PoolUse() {
    if (entered_) owner_.LeavePoolUse();
  }
  PoolUse(const PoolUse&) = delete;
  PoolUse& operator=(const PoolUse&) = delete;

  bool entered() const { return entered_; }

 private:
  ThreadPoolImpl& owner_;
  const bool entered_;
};

ThreadPoolImpl::ThreadPoolImpl(int n)
    : IThreadPool(n), pool(std::make_unique<ThreadPool>(n < 1 ? 1 : static_cast<size_t>(n))), m_running(true) {}

ThreadPoolImpl::~ThreadPoolImpl() {
  CHECK(!pool->runs_on_own_worker()) << "ThreadPoolImpl destroyed from one of its own tasks";
  m_running.store(false);
  WaitForPoolUsers();
  pool->wait_until_empty();
  pool->wait_until_nothing_in_flight();
  pool.reset();
  // Callers refused meanwhile may still be leaving LeavePoolUse.
  WaitForPoolUsers();
}

void ThreadPoolImpl::Resize(int n) {
  PoolUse use(*this);
  if (!use.entered()) return;
  pool->set_pool_size(n < 1 ? 1 : static_cast<size_t>(n));
}

bool ThreadPoolImpl::MoveToThread(std::function<void()> task) {
  PoolUse use(*this);
  if (!use.entered()) return false;
  pool->enqueue([task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      LOG(ERROR) << "thread pool task ended by an exception: " << e.what();
    } catch (...) {
      LOG(ERROR) << "thread pool task ended by an unknown exception";
    }
  });
  return true;
}

bool ThreadPoolImpl::EnterPoolUse() {
  m_pool_users.fetch_add(1);
  if (m_running.load()) return true;
  LeavePoolUse();
  return false;
}

void ThreadPoolImpl::LeavePoolUse() {
  if (m_pool_users.fetch_sub(1) == 1 && !m_running.load()) {
    std::lock_guard<std::mutex> lock(m_pool_users_mutex);
    m_pool_users_done.notify_all();
  }
}

void ThreadPoolImpl::WaitForPoolUsers() {
  std::unique_lock<std::mutex> lock(m_pool_users_mutex);
  m_pool_users_done.wait(lock, [this] { return m_pool_users.load() == 0; });
}
