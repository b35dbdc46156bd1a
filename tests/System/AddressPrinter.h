// Lets googletest print System::Ipv4Address values in failure messages.
#pragma once

#include <ostream>

#include "System/Ipv4Address.h"

namespace System {

inline void PrintTo(const Ipv4Address& address, std::ostream* os) {
  *os << address.toDottedDecimal();
}

}  // namespace System
