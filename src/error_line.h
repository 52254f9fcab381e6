// SPDX-License-Identifier: Apache-2.0
// Error lines: the text they show quoted so that any byte can be read and
// no line is broken, and an address's password hidden.
#pragma once

#include <string>
#include <string_view>

namespace robopost {

// `text` in double quotes for an error line: '"' and '\\' backslashed;
// \a \b \f \n \r \t \v; other control bytes and each byte that begins no
// well-formed UTF-8 sequence (utf8.h) as \xHH; every other character that
// isPrintable (printable.h) refuses (C1 controls, format characters such as
// U+0600 and U+FEFF, line and paragraph separators, spaces other than
// U+0020, private use, unassigned code points) as \uHHHH, or \UHHHHHHHH
// above U+FFFF, in lower-case hex. Printable text, non-ASCII included, stays
// as it is.
std::string quoteText(std::string_view text);

// `text` with the password of its user part, if it has one, shown as "***";
// also when the address is refused for another reason.
std::string redactPassword(std::string_view text);

// "OPERATION \"ADDRESS\": REASON", the address quoted by quoteText.
std::string requestError(std::string_view operation, std::string_view address,
                         std::string_view reason);

}  // namespace robopost
