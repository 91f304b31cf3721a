#pragma once

// The envelope lines ahead of a message in the mail server's queue file: where they end, and
// handing the client address, HELO name, sender and recipients they name to the SDK message.
// Both read only inside the bytes they are given.

#include <cstddef>
#include <string>
#include <string_view>

#include "brthelper/Logger.h"
#include "vexsdk.h"

// The offset just after the empty line that ends the envelope, or the size when there is none
// (or nothing follows it).
std::size_t FindMessageStart(std::string_view bytes);

// Sets what the envelope names on the message, logging each step; the client address text when
// it was set, else the empty text.
std::string ApplyEnvelope(VexMessageHandle message, std::string_view envelope, brthelper::Logger& logger);

// "X" marks of a rating: none for 0 and above 100, one to six from 1 to 100.
std::string JunkMarks(int32_t rating);
