#include "serial/port_list.hpp"

#include <algorithm>
#include <cstdio>

#include <libserialport.h>

namespace qv {
namespace {

std::optional<std::string> text_of(const char* s) {
  if (s == nullptr) return std::nullopt;
  return std::string(s);
}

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

std::vector<PortRecord> enumerate_ports() {
  std::vector<PortRecord> records;
  sp_port** list = nullptr;
  if (sp_list_ports(&list) != SP_OK) return records;
  for (sp_port** p = list; *p != nullptr; ++p) {
    PortRecord r;
    r.device = sp_get_port_name(*p);
    r.description = text_of(sp_get_port_description(*p));
    if (sp_get_port_transport(*p) == SP_TRANSPORT_USB) {
      r.manufacturer = text_of(sp_get_port_usb_manufacturer(*p));
      r.serial_number = text_of(sp_get_port_usb_serial(*p));
      int vid = 0;
      int pid = 0;
      if (sp_get_port_usb_vid_pid(*p, &vid, &pid) == SP_OK) {
        r.vid = vid;
        r.pid = pid;
      }
    }
    records.push_back(std::move(r));
  }
  sp_free_port_list(list);
  return records;
}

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
