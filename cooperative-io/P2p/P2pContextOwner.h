#pragma once

#include <list>
#include <memory>

#include "P2p/P2pContext.h"

namespace Quorvel {

// Ties a P2pContext's lifetime to its entry in the server's list of contexts: the owner
// appends the context on construction and erases (destroys) it on destruction. Move-only;
// a moved-from owner owns nothing. The list must outlive the owner.
class P2pContextOwner {
public:
  using ContextList = std::list<std::unique_ptr<P2pContext>>;

  // Takes `ctx` over. When appending fails the context is destroyed and the exception
  // propagates.
  P2pContextOwner(P2pContext* ctx, ContextList& contextList);
  P2pContextOwner(P2pContextOwner&& other);
  P2pContextOwner(const P2pContextOwner&) = delete;
  P2pContextOwner& operator=(const P2pContextOwner&) = delete;
  P2pContextOwner& operator=(P2pContextOwner&&) = delete;
  ~P2pContextOwner();

  P2pContext* get();
  P2pContext* operator->();

private:
  ContextList& contextList;
  ContextList::iterator contextIterator;
};

}  // namespace Quorvel
