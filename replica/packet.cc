/*
 * Builds a packet's debug text from only the header, request and error that are present, cutting
 * the trailing separator.
 */
#include "replica/packet.h"

namespace gxr::replica {

std::string Packet::String() const {
  std::string out = "Packet{";
  if (!Header.Empty()) out += "Header: " + Header.String() + ", ";
  if (Request) out += "Request: " + Request->String() + ", ";
  if (Error) out += "Error: " + Error->ToString() + ", ";
  if (out.size() > 7) out.resize(out.size() - 2);
  out += '}';
  return out;
}

}  // namespace gxr::replica
