// sd-bus's functions as the MPRIS server calls them, loaded when --mpris
// asks for the bus: libsystemd and the libraries it brings (gcrypt, lzma,
// zstd, lz4, cap) cost every other run their start-up.
#pragma once

#include <systemd/sd-bus.h>

#include <string>

struct sdbus_library {
  decltype(&::sd_bus_open_user) sd_bus_open_user;
  decltype(&::sd_bus_close_unref) sd_bus_close_unref;
  decltype(&::sd_bus_set_method_call_timeout) sd_bus_set_method_call_timeout;
  decltype(&::sd_bus_add_object_vtable) sd_bus_add_object_vtable;
  decltype(&::sd_bus_slot_unref) sd_bus_slot_unref;
  decltype(&::sd_bus_request_name) sd_bus_request_name;
  decltype(&::sd_bus_get_fd) sd_bus_get_fd;
  decltype(&::sd_bus_get_events) sd_bus_get_events;
  decltype(&::sd_bus_get_timeout) sd_bus_get_timeout;
  decltype(&::sd_bus_process) sd_bus_process;
  decltype(&::sd_bus_reply_method_return) sd_bus_reply_method_return;
  decltype(&::sd_bus_error_set) sd_bus_error_set;
  decltype(&::sd_bus_message_read) sd_bus_message_read;
  decltype(&::sd_bus_message_append) sd_bus_message_append;
  decltype(&::sd_bus_message_open_container) sd_bus_message_open_container;
  decltype(&::sd_bus_message_close_container) sd_bus_message_close_container;
  decltype(&::sd_bus_emit_properties_changed_strv) sd_bus_emit_properties_changed_strv;
  decltype(&::sd_bus_emit_signal) sd_bus_emit_signal;
  // The vtable format the library reads from every vtable's start entry.
  const unsigned* sd_bus_object_vtable_format;
};

// The functions, loaded on the first call; null when the library or one of
// them is missing, with why in *error.
const sdbus_library* load_sdbus_library(std::string* error);
