#include "base/rtc_base/secret_redaction.h"

#include <algorithm>
#include <array>

namespace rtc {
namespace {

constexpr std::string_view kRedactionMask = "***";
constexpr size_t kNone = std::string_view::npos;

// Parameter names (lower case) whose values are secrets wherever they stand,
// URL or not: stream keys ("auth_key", "txSecret", "streamkey"), signatures,
// tokens and passwords.
constexpr std::array<std::string_view, 9> kSecretNameEnds = {
    "key",  "secret",   "sign",   "signature",  "token",
    "auth", "password", "passwd", "credential",
};

char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool IsAlphaAscii(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsAlnumAscii(char c) {
  return IsAlphaAscii(c) || (c >= '0' && c <= '9');
}

bool IsSpaceAscii(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f';
}

// Where a URL in running text stops. NUL and other control bytes do not end
// it: a secret with a NUL inside must not leave its tail behind.
bool EndsUrl(char c) {
  return IsSpaceAscii(c) || c == '"' || c == '\'' || c == '<' || c == '>' ||
         c == '`';
}

bool StartsWithCi(std::string_view text, size_t at, std::string_view word) {
  if (text.size() - at < word.size())
    return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (LowerAscii(text[at + i]) != word[i])
      return false;
  }
  return true;
}

size_t FindCi(std::string_view text, std::string_view word, size_t from) {
  // `word` is lower case and starts with a letter: (c | 0x20) matches its
  // first byte in either case, a cheap filter before the full comparison.
  for (size_t i = from; i + word.size() <= text.size(); ++i) {
    if ((text[i] | 0x20) == word[0] && StartsWithCi(text, i, word))
      return i;
  }
  return kNone;
}

// The start of the scheme before the "://" at `sep`, or kNone.
size_t SchemeStart(std::string_view text, size_t sep) {
  size_t start = sep;
  while (start > 0 &&
         (IsAlnumAscii(text[start - 1]) || text[start - 1] == '+' ||
          text[start - 1] == '-' || text[start - 1] == '.')) {
    --start;
  }
  while (start < sep && !IsAlphaAscii(text[start]))
    ++start;
  return start < sep ? start : kNone;
}

// Query or fragment parameters: every value (and every bare parameter,
// which may itself be the secret) becomes the mask.
void AppendMaskedParams(std::string_view params, std::string* out) {
  size_t from = 0;
  while (true) {
    const size_t end = params.find_first_of("&;", from);
    const std::string_view part =
        params.substr(from, end == kNone ? kNone : end - from);
    const size_t eq = part.find('=');
    if (eq != kNone) {
      out->append(part.substr(0, eq + 1));
      if (eq + 1 < part.size())
        out->append(kRedactionMask);
    } else if (!part.empty()) {
      out->append(kRedactionMask);
    }
    if (end == kNone)
      return;
    out->push_back(params[end]);
    from = end + 1;
  }
}

// An authority with a ':' followed by what is no port and no '@': the
// start of "user:password@host" cut short by a character the password holds.
bool HoldsNoPortColon(std::string_view authority) {
  const size_t colon = authority.find(':');
  return colon != kNone && authority.find('@') == kNone &&
         authority.find_first_not_of("0123456789", colon + 1) != kNone;
}

// `url` runs from its scheme to its end and holds "://".
void AppendRedactedUrl(std::string_view url, std::string* out) {
  const size_t sep = url.find("://");
  out->append(url.substr(0, sep + 3));
  const size_t host = sep + 3;
  size_t authority_end = url.find_first_of("/?#", host);
  if (authority_end == kNone)
    authority_end = url.size();
  std::string_view authority = url.substr(host, authority_end - host);
  // A password may hold any character that ends an authority ("u:pa/ss@h",
  // "u:pa?ss@h", "u:pa#ss@h"): when the text after the first ':' is no port
  // and an '@' follows, all up to that '@' is user information.
  if (HoldsNoPortColon(authority)) {
    const size_t later_at = url.find('@', authority_end);
    if (later_at != kNone) {
      authority_end = url.find_first_of("/?#", later_at);
      if (authority_end == kNone)
        authority_end = url.size();
      authority = url.substr(host, authority_end - host);
    }
  }
  const size_t at = authority.rfind('@');
  if (at != kNone) {
    out->append(kRedactionMask);
    out->append(authority.substr(at));
  } else {
    out->append(authority);
  }
  size_t mark = url.find_first_of("?#", authority_end);
  out->append(
      url.substr(authority_end, mark == kNone ? kNone : mark - authority_end));
  if (mark != kNone && url[mark] == '?') {
    const size_t hash = url.find('#', mark + 1);
    out->push_back('?');
    AppendMaskedParams(
        url.substr(mark + 1, hash == kNone ? kNone : hash - mark - 1), out);
    mark = hash;
  }
  if (mark != kNone) {
    out->push_back('#');
    AppendMaskedParams(url.substr(mark + 1), out);
  }
}

// The options an RTMP URL may carry after a space ("rtmp://h/a/s conn=S:x
// pubPasswd=y"): any of them may hold a credential, so every value after
// the URL becomes the mask. Returns where the options end.
size_t AppendMaskedOptions(std::string_view text, size_t at, std::string* out) {
  while (at < text.size() && text[at] == ' ') {
    size_t name_end = at;
    while (name_end < text.size() && text[name_end] == ' ')
      ++name_end;
    if (name_end >= text.size() || !IsAlphaAscii(text[name_end]))
      return at;
    while (name_end < text.size() &&
           (IsAlnumAscii(text[name_end]) || text[name_end] == '_')) {
      ++name_end;
    }
    if (name_end >= text.size() || text[name_end] != '=')
      return at;
    size_t end = name_end + 1;
    while (end < text.size() && !EndsUrl(text[end]))
      ++end;
    out->append(text.substr(at, name_end + 1 - at));
    if (end > name_end + 1)
      out->append(kRedactionMask);
    at = end;
  }
  return at;
}

std::string RedactUrls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  size_t pos = 0;
  size_t sep;
  while ((sep = text.find("://", pos)) != kNone) {
    const size_t start = SchemeStart(text, sep);
    if (start == kNone || start < copied) {
      pos = sep + 3;
      continue;
    }
    size_t end = sep + 3;
    while (end < text.size() && !EndsUrl(text[end]))
      ++end;
    // A password may hold a space: the user information then runs on to an
    // '@' after it, on the same line and before the next URL.
    const size_t host_end = text.find_first_of("/?#", sep + 3);
    if (HoldsNoPortColon(
            text.substr(sep + 3, std::min(end, host_end) - (sep + 3)))) {
      const size_t line_end =
          std::min(text.find_first_of("\r\n", end), text.find("://", end));
      const size_t at = text.find('@', end);
      if (at != kNone && at < line_end) {
        end = at;
        while (end < text.size() && !EndsUrl(text[end]))
          ++end;
      }
    }
    out.append(text.substr(copied, start - copied));
    AppendRedactedUrl(text.substr(start, end - start), &out);
    end = AppendMaskedOptions(text, end, &out);
    copied = pos = end;
  }
  out.append(text.substr(copied));
  return out;
}

// Replaces [begin, end) of `*text` with the mask; returns where to go on.
size_t MaskSpan(std::string* text, size_t begin, size_t end) {
  text->replace(begin, end - begin, kRedactionMask);
  return begin + kRedactionMask.size();
}

// "Authorization: <anything up to the line's end>" (also as a JSON or
// form key) and "Bearer <token>".
void RedactAuthHeaders(std::string* text) {
  size_t pos = 0;
  while ((pos = FindCi(*text, "authorization", pos)) != kNone) {
    size_t i = pos + 13;
    while (i < text->size() && ((*text)[i] == ' ' || (*text)[i] == '"'))
      ++i;
    if (i >= text->size() || ((*text)[i] != ':' && (*text)[i] != '=')) {
      pos = i;
      continue;
    }
    ++i;
    while (i < text->size() && ((*text)[i] == ' ' || (*text)[i] == '"'))
      ++i;
    size_t end = i;
    while (end < text->size() && (*text)[end] != '\r' && (*text)[end] != '\n' &&
           (*text)[end] != '"') {
      ++end;
    }
    pos = end > i ? MaskSpan(text, i, end) : end;
  }
  pos = 0;
  while ((pos = FindCi(*text, "bearer", pos)) != kNone) {
    size_t i = pos + 6;
    if (i >= text->size() || ((*text)[i] != ' ' && (*text)[i] != '\t')) {
      pos = i;
      continue;
    }
    while (i < text->size() && ((*text)[i] == ' ' || (*text)[i] == '\t'))
      ++i;
    size_t end = i;
    while (end < text->size() && !EndsUrl((*text)[end]))
      ++end;
    pos = end > i ? MaskSpan(text, i, end) : end;
  }
}

bool IsSecretName(std::string_view text, size_t name_end) {
  size_t begin = name_end;
  while (begin > 0 &&
         (IsAlnumAscii(text[begin - 1]) || text[begin - 1] == '_' ||
          text[begin - 1] == '-' || text[begin - 1] == '.')) {
    --begin;
  }
  for (std::string_view suffix : kSecretNameEnds) {
    if (name_end - begin >= suffix.size() &&
        StartsWithCi(text, name_end - suffix.size(), suffix)) {
      return true;
    }
  }
  return false;
}

// The next "=" (or percent-encoded "%3D") after a secret's name at or after
// `from`; `*value` is where its value starts.
size_t FindSecretAssignment(std::string_view text, size_t from, size_t* value) {
  for (size_t i = from; i < text.size(); ++i) {
    size_t after = kNone;
    if (text[i] == '=')
      after = i + 1;
    else if (text[i] == '%' && StartsWithCi(text, i, "%3d"))
      after = i + 3;
    if (after != kNone && IsSecretName(text, i)) {
      *value = after;
      return i;
    }
  }
  return kNone;
}

bool EndsParamValue(std::string_view text, size_t i) {
  const char c = text[i];
  return EndsUrl(c) || c == '&' || c == ';' || c == ',' ||
         (c == '%' &&
          (StartsWithCi(text, i, "%26") || StartsWithCi(text, i, "%20")));
}

void RedactSecretParams(std::string* text) {
  size_t pos = 0;
  size_t value;
  while (FindSecretAssignment(*text, pos, &value) != kNone) {
    size_t end = value;
    while (end < text->size() && !EndsParamValue(*text, end))
      ++end;
    // A URL's value masked before, perhaps followed by its masked fragment.
    const std::string_view rest = std::string_view(*text).substr(value);
    if (rest.substr(0, kRedactionMask.size()) == kRedactionMask &&
        (rest.size() == kRedactionMask.size() ||
         rest[kRedactionMask.size()] == '#' ||
         EndsParamValue(rest, kRedactionMask.size()))) {
      pos = value + kRedactionMask.size();
      continue;
    }
    pos = end > value ? MaskSpan(text, value, end) : end;
  }
}

}  // namespace

std::string RedactSecrets(std::string_view text) {
  std::string out =
      text.find("://") == kNone ? std::string(text) : RedactUrls(text);
  RedactAuthHeaders(&out);
  RedactSecretParams(&out);
  return out;
}

bool MayHoldSecret(std::string_view text) {
  // One pass that stops only at the few bytes a secret's mark starts with:
  // it runs on every log line.
  for (size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case ':':
        if (text.substr(i, 3) == "://")
          return true;
        break;
      case 'a':
      case 'A':
        if (StartsWithCi(text, i, "authorization"))
          return true;
        break;
      case 'b':
      case 'B':
        if (StartsWithCi(text, i, "bearer"))
          return true;
        break;
      case '=':
        if (IsSecretName(text, i))
          return true;
        break;
      case '%':
        if (StartsWithCi(text, i, "%3d") && IsSecretName(text, i))
          return true;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace rtc
