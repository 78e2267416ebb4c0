/* The mDNS record engine: a thin C face over libmdnsd for one interface.
 *
 * libmdnsd's own headers are C only and are included by engine.c alone;
 * everything else talks to the engine through this header. An engine holds
 * the records published on one interface, answers the packets handed to it
 * and produces the packets to send. It does no I/O and is not thread-safe:
 * one thread owns it. Addresses and ports are in network byte order. */
#ifndef ORMELK_MDNS_ENGINE_H_
#define ORMELK_MDNS_ENGINE_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ormelk_mdns_engine ormelk_mdns_engine;
typedef struct ormelk_mdns_record ormelk_mdns_record;

/* Called when another host claims one of our unique records. */
typedef void (*ormelk_mdns_conflict_fn)(const char* name, int type, void* arg);

/* A new engine for the interface with IPv4 address `ipv4`; NULL when out of
 * memory. */
ormelk_mdns_engine* ormelk_mdns_engine_new(uint32_t ipv4, ormelk_mdns_conflict_fn conflict,
                                           void* arg);

/* Queues goodbyes (TTL 0) for every record; drain them with
 * ormelk_mdns_engine_output before ormelk_mdns_engine_free. */
void ormelk_mdns_engine_shutdown(ormelk_mdns_engine* engine);
void ormelk_mdns_engine_free(ormelk_mdns_engine* engine);

/* Records. Each returns NULL on failure. The engine owns the records;
 * ormelk_mdns_record_done withdraws one (goodbye) and the pointer is dead
 * afterwards. */
ormelk_mdns_record* ormelk_mdns_add_ptr(ormelk_mdns_engine* engine, const char* name,
                                        const char* target, unsigned long ttl);
ormelk_mdns_record* ormelk_mdns_add_srv(ormelk_mdns_engine* engine, const char* name,
                                        const char* host, uint16_t port, unsigned long ttl);
ormelk_mdns_record* ormelk_mdns_add_txt(ormelk_mdns_engine* engine, const char* name,
                                        const unsigned char* rdata, uint16_t length,
                                        unsigned long ttl);
ormelk_mdns_record* ormelk_mdns_add_a(ormelk_mdns_engine* engine, const char* host, uint32_t ipv4,
                                      unsigned long ttl);
ormelk_mdns_record* ormelk_mdns_add_aaaa(ormelk_mdns_engine* engine, const char* host,
                                         const uint8_t ipv6[16], unsigned long ttl);
void ormelk_mdns_record_done(ormelk_mdns_engine* engine, ormelk_mdns_record* record);

/* Hands one received datagram to the engine. Returns 0 when it was parsed,
 * -1 when it was not a DNS message. */
int ormelk_mdns_engine_input(ormelk_mdns_engine* engine, const unsigned char* packet, size_t length,
                             uint32_t source_ip, uint16_t source_port);

/* Takes the next packet to send into `buffer` (at least `capacity` bytes).
 * Returns 1 with length, destination address and port set, or 0 when
 * nothing is due now. */
int ormelk_mdns_engine_output(ormelk_mdns_engine* engine, unsigned char* buffer, size_t capacity,
                              size_t* length, uint32_t* dest_ip, uint16_t* dest_port);

/* Milliseconds until the engine next has work (output due, cache expiry). */
long ormelk_mdns_engine_sleep_ms(ormelk_mdns_engine* engine);

/* Silences the library's own log output (it would go to stdout/stderr). */
void ormelk_mdns_quiet_library_log(void);

#ifdef __cplusplus
}
#endif

#endif /* ORMELK_MDNS_ENGINE_H_ */
