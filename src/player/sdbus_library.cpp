#if SORVAN_HAVE_MPRIS

#include "sdbus_library.h"

#include "library.h"

namespace {

bool bind_all(shared_library& lib, sdbus_library& f) {
#define BIND(name) lib.bind(f.name, #name)
  if (!(BIND(sd_bus_open_user) && BIND(sd_bus_close_unref) && BIND(sd_bus_set_method_call_timeout) &&
        BIND(sd_bus_add_object_vtable) && BIND(sd_bus_slot_unref) && BIND(sd_bus_request_name) &&
        BIND(sd_bus_get_fd) && BIND(sd_bus_get_events) && BIND(sd_bus_get_timeout) && BIND(sd_bus_process) &&
        BIND(sd_bus_reply_method_return) && BIND(sd_bus_error_set) && BIND(sd_bus_message_read) &&
        BIND(sd_bus_message_append) && BIND(sd_bus_message_open_container) &&
        BIND(sd_bus_message_close_container) && BIND(sd_bus_emit_properties_changed_strv) &&
        BIND(sd_bus_emit_signal)))
    return false;
#undef BIND
  f.sd_bus_object_vtable_format = static_cast<const unsigned*>(lib.variable("sd_bus_object_vtable_format"));
  return f.sd_bus_object_vtable_format != nullptr;
}

}  // namespace

const sdbus_library* load_sdbus_library(std::string* error) {
  return load_library_once<sdbus_library>("libsystemd.so.0", bind_all, error);
}

#endif
