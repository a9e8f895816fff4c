/*
 * Weighs the codings of an Accept-Encoding value and picks one of those on offer. ChooseEncoding
 * asks CodingWeight about each available coding and then about identity, and each call scans the
 * value afresh, so no state is kept between calls. Weights are integers in thousandths, which
 * keeps comparisons exact.
 */
#include "http/encoding.h"

#include "base/ascii.h"

namespace http {
namespace {

using base::EqualsIgnoreCase;
using base::TrimOws;

// qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] ), in thousandths.
std::optional<int> parseQvalue(std::string_view s) {
  if (s.empty() || (s[0] != '0' && s[0] != '1')) return std::nullopt;
  const int whole = s[0] - '0';
  s.remove_prefix(1);
  if (s.empty()) return whole * 1000;
  // Four characters are the point and three digits; a bare "1." passes too, as the loop then adds
  // nothing.
  if (s[0] != '.' || s.size() > 4) return std::nullopt;
  int value = 0;
  int scale = 100;
  for (const char c : s.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    // "0.85" adds 8 * 100, then 5 * 10, giving 850.
    value += (c - '0') * scale;
    scale /= 10;
  }
  // Refuses weights above 1: "1.000" passes, "1.001" does not.
  if (whole == 1 && value != 0) return std::nullopt;
  return whole * 1000 + value;
}

bool sameCoding(std::string_view listed, std::string_view coding) {
  const auto canonical = [](std::string_view c) {
    return EqualsIgnoreCase(c, "x-gzip") ? std::string_view("gzip") : c;
  };
  return EqualsIgnoreCase(canonical(listed), canonical(coding));
}

}  // namespace

std::optional<int> CodingWeight(std::string_view acceptEncoding, std::string_view coding) {
  std::optional<int> star;
  while (!acceptEncoding.empty()) {
    const size_t comma = acceptEncoding.find(',');
    const std::string_view element = acceptEncoding.substr(0, comma);
    acceptEncoding.remove_prefix(comma == std::string_view::npos ? acceptEncoding.size()
                                                                 : comma + 1);
    const size_t semi = element.find(';');
    const std::string_view name = TrimOws(element.substr(0, semi));
    if (name.empty()) continue;
    std::optional<int> weight = 1000;
    std::string_view params = semi == std::string_view::npos ? "" : element.substr(semi + 1);
    // A malformed weight ends the loop at once; among several valid ones the last counts.
    while (weight && !params.empty()) {
      const size_t next = params.find(';');
      const std::string_view param = TrimOws(params.substr(0, next));
      params.remove_prefix(next == std::string_view::npos ? params.size() : next + 1);
      if (param.size() >= 2 && EqualsIgnoreCase(param.substr(0, 2), "q=")) {
        weight = parseQvalue(param.substr(2));
      }
    }
    if (!weight) continue;
    // A weight of 0 is returned as well, so "gzip;q=0, *" refuses gzip although "*" would allow
    // it.
    if (sameCoding(name, coding)) return weight;
    if (name == "*" && !star) star = weight;
  }
  return star;
}

std::optional<size_t> ChooseEncoding(std::string_view acceptEncoding,
                                     std::span<const std::string_view> available) {
  std::optional<size_t> best;
  int bestWeight = 0;
  for (size_t i = 0; i < available.size(); ++i) {
    const int weight = CodingWeight(acceptEncoding, available[i]).value_or(0);
    // Starting from 0, the strict comparison passes over refused codings and keeps the earlier of
    // two equals.
    if (weight > bestWeight) {
      best = i;
      bestWeight = weight;
    }
  }
  // Unnamed, identity is acceptable but the last choice; named (or through "*"), it is weighed
  // like any other coding.
  if (best && CodingWeight(acceptEncoding, "identity").value_or(0) > bestWeight)
    return std::nullopt;
  return best;
}

}  // namespace http
