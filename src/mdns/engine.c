/* The one translation unit that sees libmdnsd's headers (see engine.h). */
#include "mdns/engine.h"

#include <libmdnsd/mdnsd.h>
#include <stdlib.h>
#include <string.h>

/* Largest packet the engine builds; fits an Ethernet frame with headers. */
enum { ENGINE_FRAME = 1400 };

/* Owns the daemon and both buffers, while arg stays the caller's. The shared buffers mean that
   input and output must not run at the same time on one engine. */
struct ormelk_mdns_engine {
  mdns_daemon_t* daemon;
  ormelk_mdns_conflict_fn conflict;
  void* arg;
  struct message* scratch; /* one message buffer reused for input and output */
  unsigned char* packet;   /* MAX_PACKET_LEN bytes, as message_parse requires */
};

/* Passes the library's conflict report on to the caller. The library hands back the engine given
   at registration, from which the caller's own arg is taken; a NULL callback means conflicts go
   unreported. */
static void on_conflict(char* name, int type, void* arg) {
  ormelk_mdns_engine* engine = arg;
  if (engine->conflict) engine->conflict(name, type, engine->arg);
}

/* Returns NULL when any allocation fails. The address is stored in s_addr unconverted, so ipv4
   must already be in network byte order, as must the other IPv4 addresses passed in this file. */
ormelk_mdns_engine* ormelk_mdns_engine_new(uint32_t ipv4, ormelk_mdns_conflict_fn conflict,
                                           void* arg) {
  ormelk_mdns_engine* engine = calloc(1, sizeof(*engine));
  if (!engine) return NULL;
  engine->scratch = calloc(1, sizeof(*engine->scratch));
  engine->packet = calloc(1, MAX_PACKET_LEN);
  engine->daemon = mdnsd_new(QCLASS_IN, ENGINE_FRAME);
  /* All three are tried before the check, so one branch can undo any mix of successes: free
     accepts NULL, and the daemon is tested first. */
  if (!engine->scratch || !engine->packet || !engine->daemon) {
    if (engine->daemon) mdnsd_free(engine->daemon);
    free(engine->scratch);
    free(engine->packet);
    free(engine);
    return NULL;
  }
  struct in_addr addr;
  addr.s_addr = ipv4;
  mdnsd_set_address(engine->daemon, addr);
  engine->conflict = conflict;
  engine->arg = arg;
  return engine;
}

/* Frees nothing itself: the engine still has to go through ormelk_mdns_engine_free afterwards.
   Unlike there, NULL is not accepted. */
void ormelk_mdns_engine_shutdown(ormelk_mdns_engine* engine) { mdnsd_shutdown(engine->daemon); }

/* Record handles point to the daemon's own records, so none may be used after this call. */
void ormelk_mdns_engine_free(ormelk_mdns_engine* engine) {
  if (!engine) return;
  mdnsd_free(engine->daemon);
  free(engine->scratch);
  free(engine->packet);
  free(engine);
}

/* The returned handle is the library's record under an opaque type, to be passed back only to the
   same engine. NULL means no record was made, and then no target is set. */
ormelk_mdns_record* ormelk_mdns_add_ptr(ormelk_mdns_engine* engine, const char* name,
                                        const char* target, unsigned long ttl) {
  mdns_record_t* r = mdnsd_shared(engine->daemon, name, QTYPE_PTR, ttl);
  if (r) mdnsd_set_host(engine->daemon, r, target);
  return (ormelk_mdns_record*)r;
}

ormelk_mdns_record* ormelk_mdns_add_srv(ormelk_mdns_engine* engine, const char* name,
                                        const char* host, uint16_t port, unsigned long ttl) {
  /* SRV and TXT records are registered as unique, so another host claiming the name leads to
     on_conflict. The engine is passed as its argument and has to outlive the record. */
  mdns_record_t* r = mdnsd_unique(engine->daemon, name, QTYPE_SRV, ttl, on_conflict, engine);
  /* The two zeros are priority and weight; with a single server per name they decide nothing. */
  if (r) mdnsd_set_srv(engine->daemon, r, 0, 0, port, (char*)host);
  return (ormelk_mdns_record*)r;
}

ormelk_mdns_record* ormelk_mdns_add_txt(ormelk_mdns_engine* engine, const char* name,
                                        const unsigned char* rdata, uint16_t length,
                                        unsigned long ttl) {
  mdns_record_t* r = mdnsd_unique(engine->daemon, name, QTYPE_TXT, ttl, on_conflict, engine);
  /* rdata is handed over as raw bytes with an explicit length, so it must already be in TXT wire
     form and may contain zero bytes. */
  if (r) mdnsd_set_raw(engine->daemon, r, (const char*)rdata, length);
  return (ormelk_mdns_record*)r;
}

/* Address records are shared: a system responder on this machine may
 * publish the same host name with the same addresses. */
ormelk_mdns_record* ormelk_mdns_add_a(ormelk_mdns_engine* engine, const char* host, uint32_t ipv4,
                                      unsigned long ttl) {
  mdns_record_t* r = mdnsd_shared(engine->daemon, host, QTYPE_A, ttl);
  if (r) {
    struct in_addr addr;
    addr.s_addr = ipv4;
    mdnsd_set_ip(engine->daemon, r, addr);
  }
  return (ormelk_mdns_record*)r;
}

ormelk_mdns_record* ormelk_mdns_add_aaaa(ormelk_mdns_engine* engine, const char* host,
                                         const uint8_t ipv6[16], unsigned long ttl) {
  mdns_record_t* r = mdnsd_shared(engine->daemon, host, QTYPE_AAAA, ttl);
  if (r) {
    struct in6_addr addr;
    /* Copied bytewise because ipv6 is a plain byte array, already in network order, with no
       alignment promised for in6_addr. */
    memcpy(&addr, ipv6, sizeof(addr));
    mdnsd_set_ipv6(engine->daemon, r, addr);
  }
  return (ormelk_mdns_record*)r;
}

/* Withdraws one record while the engine goes on running; the handle must not be used again. */
void ormelk_mdns_record_done(ormelk_mdns_engine* engine, ormelk_mdns_record* record) {
  mdnsd_done(engine->daemon, (mdns_record_t*)record);
}

/* Returns 0 once a packet has been parsed and handed to the daemon, and -1 when its length or
   content is refused, in which case the daemon never sees it. */
int ormelk_mdns_engine_input(ormelk_mdns_engine* engine, const unsigned char* packet, size_t length,
                             uint32_t source_ip, uint16_t source_port) {
  if (length == 0 || length > MAX_PACKET_LEN) return -1;
  /* message_parse is given no length, so bytes left from a longer earlier packet would look like
     part of this one. Clearing the whole buffer makes what follows the packet zeros. */
  memset(engine->packet, 0, MAX_PACKET_LEN);
  memcpy(engine->packet, packet, length);
  memset(engine->scratch, 0, sizeof(*engine->scratch));
  if (message_parse(engine->scratch, engine->packet) != 0) return -1;
  struct in_addr addr;
  addr.s_addr = source_ip;
  mdnsd_in(engine->daemon, engine->scratch, addr, source_port);
  return 0;
}

int ormelk_mdns_engine_output(ormelk_mdns_engine* engine, unsigned char* buffer, size_t capacity,
                              size_t* length, uint32_t* dest_ip, uint16_t* dest_port) {
  /* Each round takes one message from the daemon. Returns 1 with a packet, its length and its
     destination filled in, or 0 with the outputs untouched when nothing is due, so callers repeat
     it until it gives 0. */
  for (;;) {
    struct in_addr addr;
    unsigned short port = 0;
    memset(engine->scratch, 0, sizeof(*engine->scratch));
    if (mdnsd_out(engine->daemon, engine->scratch, &addr, &port) <= 0) return 0;
    int size = message_packet_len(engine->scratch);
    /* The sign is tested before the cast, since a negative size would turn into a huge size_t. */
    if (size <= 0 || (size_t)size > capacity)
      continue; /* nothing sendable in this one; take the next */
    memcpy(buffer, message_packet(engine->scratch), (size_t)size);
    *length = (size_t)size;
    *dest_ip = addr.s_addr;
    *dest_port = port;
    return 1;
  }
}

/* Tells how long the caller may wait before asking for output again; without a time from the
   library it is one second. */
long ormelk_mdns_engine_sleep_ms(ormelk_mdns_engine* engine) {
  struct timeval* tv = mdnsd_sleep(engine->daemon);
  if (!tv) return 1000;
  /* Parts of a millisecond are cut off: 1 s and 250900 µs give 1250, and 900 µs give 0, so the
     caller wakes slightly early rather than late. */
  return (long)tv->tv_sec * 1000 + (long)tv->tv_usec / 1000;
}

/* Takes no engine because the log level belongs to the library as a whole, so it affects every
   engine in the process. */
void ormelk_mdns_quiet_library_log(void) { mdnsd_log_level("none"); }
