// SPDX-License-Identifier: GPL-3.0-or-later
// Turns pocketsphinx's lower-case, unpunctuated words into text a user can keep: the
// first word and the pronoun "I" (with its contractions) capitalised, a full stop at the
// end. The service strips the full stop again when the user turned punctuation off.
#pragma once

#include <string>
#include <string_view>

namespace vocette::reference {

// `words` as pocketsphinx gives them: ASCII words separated by single spaces, or empty.
std::string sentence_text(std::string_view words);

}  // namespace vocette::reference
