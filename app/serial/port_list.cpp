#include "serial/port_list.hpp"

#include <algorithm>
#include <cstdio>

namespace qv {
namespace {

std::string usb_id_text(int id) {
  if (id <= 0) return "";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>(id));
  return buf;
}

// A port with nothing identifying behind it (a virtual or idle port).
bool is_anonymous(const PortRecord& r) {
  return !r.description || *r.description == "n/a" || *r.description == r.device;
}

}  // namespace

Json port_entries(const std::vector<PortRecord>& records) {
  std::vector<const PortRecord*> shown;
  for (const auto& r : records) {
    if (!is_anonymous(r)) shown.push_back(&r);
  }
  // Plain byte order (COM10 before COM3); equal names keep their order.
  std::stable_sort(shown.begin(), shown.end(), [](const PortRecord* a, const PortRecord* b) { return a->device < b->device; });
  Json entries = Json::array();
  for (const PortRecord* r : shown) {
    entries.push_back(Json{{"device", r->device},
                           {"description", *r->description},
                           {"manufacturer", r->manufacturer.value_or("")},
                           {"serial_number", r->serial_number.value_or("")},
                           {"vid", usb_id_text(r->vid)},
                           {"pid", usb_id_text(r->pid)}});
  }
  return entries;
}

}  // namespace qv
