// The port listing through libserialport (sysfs on Linux).
#include "serial/port_list.hpp"

#include <libserialport.h>

namespace qv {
namespace {

// The library returns null for a text it does not have, and building a std::string from null is
// undefined, so null becomes an empty optional.
std::optional<std::string> text_of(const char* s) {
  if (s == nullptr) return std::nullopt;
  return std::string(s);
}

}  // namespace

std::vector<PortRecord> enumerate_ports() {
  std::vector<PortRecord> records;
  sp_port** list = nullptr;
  // A failed listing looks to the caller like a machine without ports.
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
  // The list owns its ports and their texts; each record holds copies by now.
  sp_free_port_list(list);
  return records;
}

}  // namespace qv
