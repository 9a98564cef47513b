/*
 * Turns an HTTP body into UTF-8 text. decode_body picks the encoding: a leading byte mark first,
 * else the charset parameter that charset_of_content_type reads from a Content-Type value, mapped
 * by encoding_for_label to an encoding name, else UTF-8. decode_with then sends that name to
 * utf8_lossy, to one of two table-driven decoders, or to the ICU converter kConverters names for
 * it. A conversion callback turns malformed and unmapped input into U+FFFD, and utf16_to_utf8
 * joins surrogate pairs. Nothing is shared between calls: each ICU decode opens and closes its own
 * converter.
 */
#include "net/src/http/charset.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/src/value/utf8.hpp"

namespace va::net::http {

namespace {

// One row of kLabels: a lowercase label and the encoding name it stands for. encoding_for_label
// binary-searches the rows by label alone, so new rows must go in byte order of their label or
// lookups near them will miss.
struct Label {
  // Compared against the trimmed, lowercased label, so it must itself be lowercase to ever match.
  std::string_view label;
  // The name decode_with switches on; it must match a key of kConverters exactly (case included)
  // or be one of the names decode_with handles itself, else the body falls back to utf8_lossy.
  std::string_view encoding;
};

// The label table of the WHATWG Encoding Standard, sorted by label.
constexpr Label kLabels[] = {
    {"866", "IBM866"},
    {"ansi_x3.4-1968", "windows-1252"},
    {"arabic", "ISO-8859-6"},
    {"ascii", "windows-1252"},
    {"asmo-708", "ISO-8859-6"},
    {"big5", "Big5"},
    {"big5-hkscs", "Big5"},
    {"chinese", "GBK"},
    {"cn-big5", "Big5"},
    {"cp1250", "windows-1250"},
    {"cp1251", "windows-1251"},
    {"cp1252", "windows-1252"},
    {"cp1253", "windows-1253"},
    {"cp1254", "windows-1254"},
    {"cp1255", "windows-1255"},
    {"cp1256", "windows-1256"},
    {"cp1257", "windows-1257"},
    {"cp1258", "windows-1258"},
    {"cp819", "windows-1252"},
    {"cp866", "IBM866"},
    {"csbig5", "Big5"},
    {"cseuckr", "EUC-KR"},
    {"cseucpkdfmtjapanese", "EUC-JP"},
    {"csgb2312", "GBK"},
    {"csibm866", "IBM866"},
    {"csiso2022jp", "ISO-2022-JP"},
    {"csiso2022kr", "replacement"},
    {"csiso58gb231280", "GBK"},
    {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"},
    {"csiso88598e", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"},
    {"csisolatin1", "windows-1252"},
    {"csisolatin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"},
    {"csisolatin5", "windows-1254"},
    {"csisolatin6", "ISO-8859-10"},
    {"csisolatin9", "ISO-8859-15"},
    {"csisolatinarabic", "ISO-8859-6"},
    {"csisolatincyrillic", "ISO-8859-5"},
    {"csisolatingreek", "ISO-8859-7"},
    {"csisolatinhebrew", "ISO-8859-8"},
    {"cskoi8r", "KOI8-R"},
    {"csksc56011987", "EUC-KR"},
    {"csmacintosh", "macintosh"},
    {"csshiftjis", "Shift_JIS"},
    {"csunicode", "UTF-16LE"},
    {"cyrillic", "ISO-8859-5"},
    {"dos-874", "windows-874"},
    {"ecma-114", "ISO-8859-6"},
    {"ecma-118", "ISO-8859-7"},
    {"elot_928", "ISO-8859-7"},
    {"euc-jp", "EUC-JP"},
    {"euc-kr", "EUC-KR"},
    {"gb18030", "gb18030"},
    {"gb2312", "GBK"},
    {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"},
    {"gbk", "GBK"},
    {"greek", "ISO-8859-7"},
    {"greek8", "ISO-8859-7"},
    {"hebrew", "ISO-8859-8"},
    {"hz-gb-2312", "replacement"},
    {"ibm819", "windows-1252"},
    {"ibm866", "IBM866"},
    {"iso-10646-ucs-2", "UTF-16LE"},
    {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"},
    {"iso-2022-jp", "ISO-2022-JP"},
    {"iso-2022-kr", "replacement"},
    {"iso-8859-1", "windows-1252"},
    {"iso-8859-10", "ISO-8859-10"},
    {"iso-8859-11", "windows-874"},
    {"iso-8859-13", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"},
    {"iso-8859-15", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"iso-8859-2", "ISO-8859-2"},
    {"iso-8859-3", "ISO-8859-3"},
    {"iso-8859-4", "ISO-8859-4"},
    {"iso-8859-5", "ISO-8859-5"},
    {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-6-e", "ISO-8859-6"},
    {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-8859-7", "ISO-8859-7"},
    {"iso-8859-8", "ISO-8859-8"},
    {"iso-8859-8-e", "ISO-8859-8"},
    {"iso-8859-8-i", "ISO-8859-8-I"},
    {"iso-8859-9", "windows-1254"},
    {"iso-ir-100", "windows-1252"},
    {"iso-ir-101", "ISO-8859-2"},
    {"iso-ir-109", "ISO-8859-3"},
    {"iso-ir-110", "ISO-8859-4"},
    {"iso-ir-126", "ISO-8859-7"},
    {"iso-ir-127", "ISO-8859-6"},
    {"iso-ir-138", "ISO-8859-8"},
    {"iso-ir-144", "ISO-8859-5"},
    {"iso-ir-148", "windows-1254"},
    {"iso-ir-149", "EUC-KR"},
    {"iso-ir-157", "ISO-8859-10"},
    {"iso-ir-58", "GBK"},
    {"iso8859-1", "windows-1252"},
    {"iso8859-10", "ISO-8859-10"},
    {"iso8859-11", "windows-874"},
    {"iso8859-13", "ISO-8859-13"},
    {"iso8859-14", "ISO-8859-14"},
    {"iso8859-15", "ISO-8859-15"},
    {"iso8859-2", "ISO-8859-2"},
    {"iso8859-3", "ISO-8859-3"},
    {"iso8859-4", "ISO-8859-4"},
    {"iso8859-5", "ISO-8859-5"},
    {"iso8859-6", "ISO-8859-6"},
    {"iso8859-7", "ISO-8859-7"},
    {"iso8859-8", "ISO-8859-8"},
    {"iso8859-9", "windows-1254"},
    {"iso88591", "windows-1252"},
    {"iso885910", "ISO-8859-10"},
    {"iso885911", "windows-874"},
    {"iso885913", "ISO-8859-13"},
    {"iso885914", "ISO-8859-14"},
    {"iso885915", "ISO-8859-15"},
    {"iso88592", "ISO-8859-2"},
    {"iso88593", "ISO-8859-3"},
    {"iso88594", "ISO-8859-4"},
    {"iso88595", "ISO-8859-5"},
    {"iso88596", "ISO-8859-6"},
    {"iso88597", "ISO-8859-7"},
    {"iso88598", "ISO-8859-8"},
    {"iso88599", "windows-1254"},
    {"iso_8859-1", "windows-1252"},
    {"iso_8859-15", "ISO-8859-15"},
    {"iso_8859-1:1987", "windows-1252"},
    {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"},
    {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"},
    {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"},
    {"iso_8859-5", "ISO-8859-5"},
    {"iso_8859-5:1988", "ISO-8859-5"},
    {"iso_8859-6", "ISO-8859-6"},
    {"iso_8859-6:1987", "ISO-8859-6"},
    {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"},
    {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"},
    {"iso_8859-9", "windows-1254"},
    {"iso_8859-9:1989", "windows-1254"},
    {"koi", "KOI8-R"},
    {"koi8", "KOI8-R"},
    {"koi8-r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"},
    {"koi8-u", "KOI8-U"},
    {"koi8_r", "KOI8-R"},
    {"korean", "EUC-KR"},
    {"ks_c_5601-1987", "EUC-KR"},
    {"ks_c_5601-1989", "EUC-KR"},
    {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"},
    {"l1", "windows-1252"},
    {"l2", "ISO-8859-2"},
    {"l3", "ISO-8859-3"},
    {"l4", "ISO-8859-4"},
    {"l5", "windows-1254"},
    {"l6", "ISO-8859-10"},
    {"l9", "ISO-8859-15"},
    {"latin1", "windows-1252"},
    {"latin2", "ISO-8859-2"},
    {"latin3", "ISO-8859-3"},
    {"latin4", "ISO-8859-4"},
    {"latin5", "windows-1254"},
    {"latin6", "ISO-8859-10"},
    {"logical", "ISO-8859-8-I"},
    {"mac", "macintosh"},
    {"macintosh", "macintosh"},
    {"ms932", "Shift_JIS"},
    {"ms_kanji", "Shift_JIS"},
    {"replacement", "replacement"},
    {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"},
    {"sjis", "Shift_JIS"},
    {"sun_eu_greek", "ISO-8859-7"},
    {"tis-620", "windows-874"},
    {"ucs-2", "UTF-16LE"},
    {"unicode", "UTF-16LE"},
    {"unicode-1-1-utf-8", "UTF-8"},
    {"unicode11utf8", "UTF-8"},
    {"unicode20utf8", "UTF-8"},
    {"unicodefeff", "UTF-16LE"},
    {"unicodefffe", "UTF-16BE"},
    {"us-ascii", "windows-1252"},
    {"utf-16", "UTF-16LE"},
    {"utf-16be", "UTF-16BE"},
    {"utf-16le", "UTF-16LE"},
    {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"},
    {"visual", "ISO-8859-8"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"windows-1252", "windows-1252"},
    {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258"},
    {"windows-31j", "Shift_JIS"},
    {"windows-874", "windows-874"},
    {"windows-949", "EUC-KR"},
    {"x-cp1250", "windows-1250"},
    {"x-cp1251", "windows-1251"},
    {"x-cp1252", "windows-1252"},
    {"x-cp1253", "windows-1253"},
    {"x-cp1254", "windows-1254"},
    {"x-cp1255", "windows-1255"},
    {"x-cp1256", "windows-1256"},
    {"x-cp1257", "windows-1257"},
    {"x-cp1258", "windows-1258"},
    {"x-euc-jp", "EUC-JP"},
    {"x-gbk", "GBK"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"x-mac-roman", "macintosh"},
    {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"x-sjis", "Shift_JIS"},
    {"x-unicode20utf8", "UTF-8"},
    {"x-user-defined", "x-user-defined"},
    {"x-x-big5", "Big5"},
};

// The converter that decodes each WHATWG encoding (its decoder, not its
// name: GBK decodes as gb18030, EUC-KR as the Windows superset).
constexpr std::pair<std::string_view, const char*> kConverters[] = {
    {"IBM866", "IBM866"},
    {"ISO-8859-2", "ISO-8859-2"},
    {"ISO-8859-3", "ISO-8859-3"},
    {"ISO-8859-4", "ISO-8859-4"},
    {"ISO-8859-5", "ISO-8859-5"},
    {"ISO-8859-6", "ISO-8859-6"},
    {"ISO-8859-7", "ISO-8859-7"},
    {"ISO-8859-8", "ISO-8859-8"},
    {"ISO-8859-8-I", "ISO-8859-8"},
    {"ISO-8859-10", "ISO-8859-10"},
    {"ISO-8859-13", "ISO-8859-13"},
    {"ISO-8859-14", "ISO-8859-14"},
    {"ISO-8859-15", "ISO-8859-15"},
    {"KOI8-R", "KOI8-R"},
    {"KOI8-U", "KOI8-U"},
    {"macintosh", "macintosh"},
    {"windows-874", "windows-874"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"windows-1252", "windows-1252"},
    {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"GBK", "GB18030"},
    {"gb18030", "GB18030"},
    {"Big5", "Big5-HKSCS"},
    {"EUC-JP", "EUC-JP"},
    {"ISO-2022-JP", "ISO-2022-JP"},
    {"Shift_JIS", "windows-31j"},
    {"EUC-KR", "windows-949"},
    {"UTF-16BE", "UTF-16BE"},
    {"UTF-16LE", "UTF-16LE"},
};

// ISO-8859-16 is missing from ICU's data: its upper half, from 0xA0.
constexpr std::array<char16_t, 96> kIso885916High = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB,
    0x0179, 0x00AD, 0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7,
    0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102,
    0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A, 0x0170, 0x00D9, 0x00DA, 0x00DB,
    0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
    0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF,
};

// Only these five bytes are trimmed from a label; a vertical tab is not, so a label with one
// around it finds no row.
bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// ASCII-only lowering: bytes from 0x80 stay as they are, and the current locale plays no part.
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// "/", ";", "=", quotes and blanks are not token bytes, which is what stops token() at each
// separator charset_of_content_type checks for.
bool is_token_char(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Malformed and unmapped input both become U+FFFD (ICU would otherwise
// answer some unmapped bytes with U+001A).
void substitute_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                            UConverterCallbackReason reason, UErrorCode* err) {
  // ICU also calls with reset, close and clone reasons, which come after the three input reasons
  // in its enum and carry no input; only unassigned, illegal and irregular input is replaced.
  if (reason > UCNV_IRREGULAR) return;
  // Static, so the pointer handed to ICU outlives every call.
  static const UChar kReplacement = 0xFFFD;
  *err = U_ZERO_ERROR;
  // err is cleared first so ICU takes the input as handled and continues; without it the
  // conversion would stop at the first bad byte.
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, err);
}

// Lone or reversed surrogates become U+FFFD instead of being written as three-byte sequences.
// Example: units D83D DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as four bytes.
std::string utf16_to_utf8(const std::u16string& units) {
  std::string out;
  // A lower bound only: non-ASCII code points take two to four bytes each.
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t cp = units[i];
    // A high surrogate pairs only with the next unit when that unit is a low surrogate; a high one
    // at the end falls to the branch below.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    append_utf8(out, cp);
  }
  return out;
}

// Any failure to open the named converter falls back to utf8_lossy, so a converter missing from
// the ICU data still yields text.
std::string decode_icu(const char* converter_name, std::string_view bytes) {
  UErrorCode err = U_ZERO_ERROR;
  // The deleter closes the converter on every return path.
  std::unique_ptr<UConverter, void (*)(UConverter*)> cnv(ucnv_open(converter_name, &err), ucnv_close);
  if (U_FAILURE(err) || !cnv) return utf8_lossy(bytes);
  ucnv_setToUCallBack(cnv.get(), substitute_replacement, nullptr, nullptr, nullptr, &err);
  std::u16string units;
  // Every byte gives at most two UTF-16 units (plus the flush of a cut sequence).
  units.resize(bytes.size() * 2 + 16);
  UChar* target = reinterpret_cast<UChar*>(units.data());
  UChar* target_end = target + units.size();
  const char* source = bytes.data();
  err = U_ZERO_ERROR;
  // flush is true, so a sequence cut off at the end is reported to the callback and becomes U+FFFD
  // instead of being dropped.
  ucnv_toUnicode(cnv.get(), &target, target_end, &source, bytes.data() + bytes.size(), nullptr, true, &err);
  // Keeps only the units ICU wrote; target was advanced past the last one.
  units.resize(static_cast<std::size_t>(target - reinterpret_cast<UChar*>(units.data())));
  return utf16_to_utf8(units);
}

// Bytes below 0xA0 are their own code points; from 0xA0 the byte indexes kIso885916High at b -
// 0xA0, so 0xA0 reads entry 0 and 0xFF entry 95, the last of its 96.
std::string decode_iso_8859_16(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char b : bytes) append_utf8(out, b < 0xA0 ? char32_t{b} : char32_t{kIso885916High[b - 0xA0]});
  return out;
}

std::string decode_user_defined(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // ASCII stays as it is; 0x80 becomes U+F780 and 0xFF becomes U+F7FF, one code point per byte and
  // nothing ever replaced.
  for (unsigned char b : bytes) append_utf8(out, b < 0x80 ? char32_t{b} : char32_t{0xF780u + b - 0x80u});
  return out;
}

}  // namespace

// Example: "  UTF8\t" is trimmed to "UTF8", lowercased to "utf8", and found as the row giving
// "UTF-8". A name not in kLabels answers nothing, and the caller keeps its default.
std::optional<std::string_view> encoding_for_label(std::string_view label) {
  while (!label.empty() && is_ascii_space(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ascii_space(label.back())) label.remove_suffix(1);
  // Checked before the copy, so an overlong value costs no allocation; no row is longer.
  if (label.empty() || label.size() > 32) return std::nullopt;
  std::string lower(label);
  for (char& c : lower) c = ascii_lower(c);
  auto it = std::lower_bound(std::begin(kLabels), std::end(kLabels), lower,
                             [](const Label& l, const std::string& key) { return l.label < key; });
  // lower_bound gives the first row not below the key, which is a match only when equal; "utf"
  // lands on "utf-16" and is refused.
  if (it == std::end(kLabels) || it->label != lower) return std::nullopt;
  return it->encoding;
}

// Reads "type/subtype" then any "; name=value" parameters. The first charset parameter wins, its
// name matched in any case. Example: `text/html; Charset="utf-8"; charset=latin1` gives "utf-8".
// Any malformed part refuses the whole value, as does having no charset parameter at all.
std::optional<std::string> charset_of_content_type(std::string_view value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    // A byte outside tab and printable ASCII anywhere makes the whole value unreadable, even after
    // a charset.
    if (!(b == '\t' || (b >= 32 && b <= 126))) return std::nullopt;
  }
  std::size_t i = 0;
  auto skip_ows = [&] {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
  };
  auto token = [&] {
    std::size_t start = i;
    while (i < value.size() && is_token_char(value[i])) ++i;
    return value.substr(start, i - start);
  };
  // Blanks are skipped only at the start and around ";"; "text /html" or "charset =x" is
  // malformed.
  skip_ows();
  if (token().empty()) return std::nullopt;
  if (i >= value.size() || value[i] != '/') return std::nullopt;
  ++i;
  if (token().empty()) return std::nullopt;
  std::optional<std::string> charset;
  // Each pass reads one parameter; a trailing ";" with nothing after it ends the loop without
  // error.
  while (true) {
    skip_ows();
    if (i >= value.size()) break;
    // Anything after a value but ";" fails, e.g. `charset="a"x`.
    if (value[i] != ';') return std::nullopt;
    ++i;
    skip_ows();
    if (i >= value.size()) break;
    auto name = token();
    if (name.empty() || i >= value.size() || value[i] != '=') return std::nullopt;
    ++i;
    std::string param;
    if (i < value.size() && value[i] == '"') {
      ++i;
      bool closed = false;
      while (i < value.size()) {
        char c = value[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash keeps the next byte as it is; one as the last byte is kept itself, and the
        // string then has no closing quote and fails.
        if (c == '\\' && i < value.size()) c = value[i++];
        param.push_back(c);
      }
      // An unclosed quote refuses the whole value, even when a charset was read before it.
      if (!closed) return std::nullopt;
    } else {
      auto t = token();
      if (t.empty()) return std::nullopt;
      param.assign(t);
    }
    std::string lname(name);
    for (char& c : lname) c = ascii_lower(c);
    // A later charset parameter is still parsed, so a malformed one after it still refuses the
    // value.
    if (lname == "charset" && !charset) charset = std::move(param);
  }
  return charset;
}

// `encoding` is compared exactly, as encoding_for_label spells it. A name with no branch here and
// no row in kConverters decodes as UTF-8.
std::string decode_with(std::string_view encoding, std::string_view bytes) {
  if (encoding == "UTF-8") return utf8_lossy(bytes);
  // The whole body, however long, becomes one three-byte character; an empty body stays empty.
  if (encoding == "replacement") return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
  if (encoding == "ISO-8859-16") return decode_iso_8859_16(bytes);
  if (encoding == "x-user-defined") return decode_user_defined(bytes);
  // A linear scan; GBK and gb18030 share one converter, and Shift_JIS and EUC-KR go to the
  // converters the table names.
  for (const auto& [name, converter] : kConverters) {
    if (name == encoding) return decode_icu(converter, bytes);
  }
  return utf8_lossy(bytes);
}

// The leading byte marks are checked before the header and win over any charset it gives; the mark
// itself is dropped from the text.
std::string decode_body(std::string_view body, std::optional<std::string_view> content_type) {
  if (body.starts_with("\xEF\xBB\xBF")) return decode_with("UTF-8", body.substr(3));
  if (body.starts_with("\xFF\xFE")) return decode_with("UTF-16LE", body.substr(2));
  if (body.starts_with("\xFE\xFF")) return decode_with("UTF-16BE", body.substr(2));
  // Stays UTF-8 when there is no header, it is malformed, it has no charset, or the label is
  // unknown.
  std::string_view encoding = "UTF-8";
  if (content_type) {
    if (auto label = charset_of_content_type(*content_type)) {
      if (auto e = encoding_for_label(*label)) encoding = *e;
    }
  }
  return decode_with(encoding, body);
}

}  // namespace va::net::http
