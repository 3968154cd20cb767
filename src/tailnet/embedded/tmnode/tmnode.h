/* tmnode: a tailnet node inside this process (Tailscale's tsnet, user-space
 * networking), as a small C library built from Go.
 *
 * Every call that may block takes a time-out in milliseconds (negative: none)
 * and a cancel handle (0: none) that another thread may fire with
 * tmnode_cancel; closing the node ends every call pending on it. Every call
 * that can fail returns 0 on success and -1 on failure, with the reason in
 * the caller's own buffer `err` (NUL-terminated, cut to errlen), so threads
 * never share an error slot.
 *
 * Only fixed-width integers and char buffers cross this boundary: a
 * connection is a connected stream socket of the platform (a descriptor
 * here, a SOCKET on Windows), which a TLS layer may sit on directly.
 */
#ifndef TMNODE_H
#define TMNODE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int64_t tmnode_t;          /* a node; > 0 */
typedef int64_t tmnode_listener_t; /* a listener on the node's addresses; > 0 */
typedef int64_t tmnode_cancel_t;   /* a cancel handle; > 0, 0 for none */
typedef int64_t tmnode_socket_t;   /* a connected stream socket */

/* One line of the node's log (no line break); called from any thread. */
typedef void (*tmnode_log_fn)(void* arg, const char* line, size_t len);

#ifndef TMNODE_NO_PROTOTYPES

/* A node keeping its state in dir ("tailscaled.state"), presenting
 * hostname to the coordination server at control_url; auth_key registers it
 * when dir holds no state yet (may be empty). Touches nothing until
 * tmnode_up. log may be NULL (its lines are then dropped); it is called
 * until tmnode_close returns. Returns the node, or 0 with err set. */
tmnode_t tmnode_new(const char* dir, const char* hostname, const char* control_url, const char* auth_key,
                    tmnode_log_fn log, void* log_arg, char* err, size_t errlen);

/* Cancel handles: fired from any thread, freed once the call using it ended. */
tmnode_cancel_t tmnode_cancel_new(void);
void tmnode_cancel(tmnode_cancel_t c);
void tmnode_cancel_free(tmnode_cancel_t c);

/* Brings the node up on the tailnet; *status_json (free with tmnode_free)
 * is the status below. */
int tmnode_up(tmnode_t n, int64_t timeout_ms, tmnode_cancel_t c, char** status_json, char* err, size_t errlen);

/* {"Self": NODE, "Peers": [NODE...]} with NODE =
 * {"HostName": first label of the MagicDNS name, "DNSName": "a.b.c.",
 *  "IPs": ["100.64.0.1", ...], "Online": bool}. */
int tmnode_status(tmnode_t n, int64_t timeout_ms, tmnode_cancel_t c, char** status_json, char* err, size_t errlen);

/* Who owns the tailnet address "ip:port" or "ip": NODE as above. */
int tmnode_whois(tmnode_t n, const char* addr, int64_t timeout_ms, tmnode_cancel_t c, char** node_json, char* err,
                 size_t errlen);

/* Listens for TCP on "ip:port", ip one of the node's own tailnet addresses. */
tmnode_listener_t tmnode_listen(tmnode_t n, const char* addr, char* err, size_t errlen);

/* The next connection, with the address it came from ("ip:port") and the one
 * it reached. */
int tmnode_accept(tmnode_listener_t l, int64_t timeout_ms, tmnode_cancel_t c, tmnode_socket_t* sock, char* local,
                  size_t locallen, char* remote, size_t remotelen, char* err, size_t errlen);

/* Stops listening; a pending tmnode_accept returns. Idempotent. */
void tmnode_listener_close(tmnode_listener_t l);

/* Connects to "name:port" through the tailnet, name being a node's host
 * name, its MagicDNS name (with or without the final dot) or an address. */
int tmnode_dial(tmnode_t n, const char* addr, int64_t timeout_ms, tmnode_cancel_t c, tmnode_socket_t* sock,
                char* local, size_t locallen, char* remote, size_t remotelen, char* err, size_t errlen);

/* Leaves the tailnet: every pending call returns, listeners close, the log
 * is not called any more. Idempotent. */
void tmnode_close(tmnode_t n);

void tmnode_free(void* p);

#endif /* TMNODE_NO_PROTOTYPES */

#ifdef __cplusplus
}
#endif

#endif /* TMNODE_H */
