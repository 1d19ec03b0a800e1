/* Receiving into views in C: packets go in as bytes and each fact comes back as a struct of
 * its members (node, header, readings with their integer codes and scale), so a host that
 * stores readings parses no JSON. Uses only the public header.
 *
 *   cc receive_view.c $(pkg-config --cflags --libs velmarinthos_tavkin) -o receive_view
 */
#include <stdio.h>
#include <string.h>

#include "velmarinthos_tavkin.h"

/* The 8-character URL-safe Base64 text of a 48-bit millisecond timestamp. */
static void timestamp_text(uint64_t ms, char out[9]) {
  static const char URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (int i = 0; i < 8; ++i) out[i] = URL[(ms >> (42 - 6 * i)) & 63];
  out[8] = '\0';
}

/* Sends fact k of pump 7 (two readings; values as codes of a precision-2 sender) through the
 * sender's context 30 and appends its packet to `framed` as (length u32 big-endian, bytes). */
static size_t send_fact(int k, uint8_t* framed, size_t at) {
  char ts[9], temperature[16], pressure[16], request[256];
  timestamp_text(1700000000000u + 1000u * (uint64_t)k, ts);
  vm_b62_encode_i64(2150 + 5 * (k / 2), temperature, sizeof temperature); /* 21.50 C, then 21.55 ... */
  vm_b62_encode_i64(-1325, pressure, sizeof pressure);                     /* -13.25 hPa */
  const int len = snprintf(request, sizeof request,
                           "{\"ctx_id\":30,\"src_aid\":7,\"raw_input\":\"pump7.1.%s|t1>0.c:%s|p1>0.hPa:%s|\"}", ts,
                           temperature, pressure);
  uint8_t* packet = framed + at + 4;
  const int32_t n = vm_fusion_run_json_v1((const uint8_t*)request, (size_t)len, packet, VM_PACKET_BOUND(len));
  if (n <= 0 || packet[0] == '{') return at;
  for (int i = 0; i < 4; ++i) framed[at + (size_t)i] = (uint8_t)((uint32_t)n >> (24 - 8 * i));
  return at + 4 + (size_t)n;
}

static void print_view(void* user, const vm_fact_view_v1* view) {
  double* first_value = user;
  if (view->outcome != VM_RECEIVED) {
    printf("packet of device %u refused: outcome %d\n", view->source_aid, view->outcome);
    return;
  }
  printf("device %u, command %u, node %.*s (%.*s), %zu readings\n", view->source_aid, view->command,
         (int)view->id.len, view->id.data, (int)view->s.len, view->s.data, view->reading_count);
  for (size_t i = 0; i < view->reading_count; ++i) {
    const vm_reading_view_v1* r = &view->readings[i];
    /* value is code * 10^-scale: a host that stores decimals keeps (code, scale) exactly. */
    printf("  %.*s = %g %.*s (code %lld, scale %d, state %.*s)\n", (int)r->id.len, r->id.data, r->value,
           (int)r->unit.len, r->unit.data, (long long)r->code, r->scale, (int)r->state.len, r->state.data);
  }
  if (*first_value == 0 && view->reading_count > 0) *first_value = view->readings[0].value;
}

int main(void) {
  /* 1. The sender's packets: a full packet, then heartbeats and differences. */
  static uint8_t framed[4096];
  size_t len = 0;
  for (int k = 0; k < 4; ++k) len = send_fact(k, framed, len);

  /* 2. The receiver (context 40) reads them in one call, values at the sender's precision. */
  double first_value = 0;
  const int32_t entries = vm_receive_views_v1(40, NULL, 0, VM_RECEIVE_PRECISION(2), framed, len, print_view,
                                              &first_value);
  if (entries != 4 || first_value != 21.5) return 1;

  /* 3. One more packet into a view and readings array of the caller's own; the view stays
   *    valid after the call, until this thread's next vm_receive_view_v1. */
  len = send_fact(4, framed, 0);
  vm_fact_view_v1 view;
  vm_reading_view_v1 readings[8];
  if (len == 0 || vm_receive_view_v1(40, NULL, 0, VM_RECEIVE_PRECISION(2), framed + 4, len - 4, &view, readings,
                                     8) != 1)
    return 1;
  first_value = 0;
  print_view(&first_value, &view);
  return view.outcome == VM_RECEIVED && view.readings == readings && first_value == 21.6 ? 0 : 1;
}
