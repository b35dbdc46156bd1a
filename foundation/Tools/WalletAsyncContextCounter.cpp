#include "Tools/WalletAsyncContextCounter.h"

namespace Quorvel {

void WalletAsyncContextCounter::addAsyncContext() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_asyncContexts;
}

void WalletAsyncContextCounter::delAsyncContext() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_asyncContexts == 0) {
    // An unmatched removal; wrapping to 2^32-1 would make every later wait hang.
    return;
  }
  if (--m_asyncContexts == 0) {
    // Several threads may wait (e.g. shutdown and save); all of them may go on.
    m_cv.notify_all();
  }
}

void WalletAsyncContextCounter::waitAsyncContextsFinish() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_cv.wait(lock, [this] { return m_asyncContexts == 0; });
}

}  // namespace Quorvel
