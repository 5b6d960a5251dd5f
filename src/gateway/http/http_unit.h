// One unit the HTTP tunnel relays and filters: a whole message with its
// Content-Length body, or a header block with the first chunk of a chunked
// body, or one later chunk. The bytes are decoded by the HTTP codec in
// protocol/; this is the relay's view of them.
#pragma once

#include <string>

#include "protocol/http_codec.h"

namespace kes::gateway {

struct HTTPMessage {
  // Every byte of the unit in order, as it is forwarded when nothing changes.
  std::string Packet;
  // The head as the codec parsed it, travelling with the unit so nothing
  // splits its text again: Head.raw is the start line, header lines and
  // blank line as they go on (as read, unless an edit of protocol/http_head
  // changed a line); empty for a later chunk of a chunked body.
  http::Head Head;
  // The Content-Length body, or the data of the unit's one chunk (without
  // its size line and closing CR LF).
  std::string Body;
  // The unit holds a chunk.
  bool IsChunk = false;
  // The unit travels from client to server.
  bool IsClient = false;
  // Packet holds the head only and Body follows it unchanged: a large body
  // is not held twice. A filter that changes nothing hands back the head.
  bool BodyApart = false;
  // A piece of a body no filter reads, passed on as it came.
  bool Passthrough = false;
};

}  // namespace kes::gateway
