// The peer's JSON form of a fleet fact; see fleet.h.
#include "fleet.h"

#include <charconv>

namespace bench {
namespace {

// Quotes text as is, with no escaping.
void json_string(std::string& out, const std::string& text) {
  out += '"';
  out += text;  // the fleet's texts need no escapes
  out += '"';
}

// std::to_chars without a format writes the shortest text that reads back as the same double,
// which fits in 32 bytes.
void json_number(std::string& out, double v) {
  char buf[32];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

}  // namespace

std::string fact_json(const Fact& f) {
  std::string j;
  append_fact_json(j, f);
  return j;
}

// Keys appear in a fixed order. geohash, url and msg are added, in that order, only when set, and
// the comma operator keeps both appends inside the if.
void append_fact_json(std::string& j, const Fact& f) {
  j += "{\"id\":";
  json_string(j, f.id);
  j += ",\"s\":";
  json_string(j, f.s);
  j += ",\"ts\":";
  json_number(j, f.timestamp);
  j += ",\"readings\":[";
  for (std::size_t i = 0; i < f.readings.size(); ++i) {
    const Reading& r = f.readings[i];
    if (i) j += ',';
    j += "{\"id\":";
    json_string(j, r.id);
    j += ",\"s\":";
    json_string(j, r.s);
    j += ",\"v\":";
    json_number(j, r.v);
    j += ",\"u\":";
    json_string(j, r.u);
    j += '}';
  }
  j += ']';
  if (f.geohash) j += ",\"geohash\":", json_string(j, *f.geohash);
  if (f.url) j += ",\"url\":", json_string(j, *f.url);
  if (f.msg) j += ",\"msg\":", json_string(j, *f.msg);
  j += '}';
}
}  // namespace bench
