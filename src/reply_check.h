// SPDX-License-Identifier: Apache-2.0
// Judging the final reply when the configuration asks for it
// (`check_reply: true`): did the service refuse the message?
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace robopost {

// The refusal line for a final reply of HTTP status `status` and body
// `body` (as printed), or nullopt when the service took the message. The
// body is parsed once, as strict JSON (RFC 8259: a NUL byte anywhere, or
// anything after the value, makes it no JSON; a leading UTF-8 byte-order
// mark is allowed), and only when it is a JSON object does its top-level
// member "errcode" count, the last one when it appears more than once, and
// only when that is a number: a number other than 0 refuses (0, -0, 0.0
// and 0e0 are 0; so is any number whose digits before its exponent are
// all zeros). Anything else (no errcode, a string or other non-number, a
// nested one, a body that is not JSON or not an object, a number beyond the
// double range, which the parser refuses) leaves the status to decide:
// 400 and above refuse. The line, without a line end:
//   the service refused the message: HTTP STATUS, errcode ERRCODE
//   the service refused the message: HTTP STATUS
// the first whenever the errcode refuses (whatever the status), ERRCODE
// the number's text as the body wrote it (-1, 2.5, 1E+3). When memory runs
// out while the body is parsed, the reply could not be judged and counts
// as refused: "the service's reply could not be checked: out of memory".
std::optional<std::string> replyRefusal(long status, std::string_view body);

}  // namespace robopost
