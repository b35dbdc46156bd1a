/*
 * Holds a list iterator as the handle to one context, with the list's end() meaning "owns
 * nothing", which the destructor tests before erasing.
 */
#include "P2p/P2pContextOwner.h"

namespace Quorvel {

P2pContextOwner::P2pContextOwner(P2pContext* ctx, ContextList& contextList) : contextList(contextList) {
  std::unique_ptr<P2pContext> owned(ctx);
  contextIterator = contextList.insert(contextList.end(), std::move(owned));
}

P2pContextOwner::P2pContextOwner(P2pContextOwner&& other)
    : contextList(other.contextList), contextIterator(other.contextIterator) {
  other.contextIterator = contextList.end();
}

P2pContextOwner::~P2pContextOwner() {
  if (contextIterator != contextList.end()) {
    contextList.erase(contextIterator);
  }
}

// Needs an owner that was not moved from, since end() cannot be dereferenced.
P2pContext* P2pContextOwner::get() {
  return contextIterator->get();
}

P2pContext* P2pContextOwner::operator->() {
  return contextIterator->get();
}

}  // namespace Quorvel
