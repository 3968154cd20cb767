// Package main is tmnode, the tailnet node that runs inside the program: a
// tsnet.Server behind the C interface of tmnode.h. Handles are integers
// (no Go pointer leaves Go), every blocking call has its own context (the
// node's, a time-out and an optional cancel handle), and errors go into the
// caller's buffer.
package main

/*
#define TMNODE_NO_PROTOTYPES
#include <stdlib.h>
#include <string.h>
#include "tmnode.h"

static void tmnode_call_log(tmnode_log_fn fn, void* arg, const char* line, size_t len) {
	if (fn) fn(arg, line, len);
}

static void tmnode_put(char* buf, size_t n, const char* s, size_t len) {
	if (buf == NULL || n == 0) return;
	if (len >= n) len = n - 1;
	if (len > 0) memcpy(buf, s, len);
	buf[len] = 0;
}
*/
import "C"

import (
	"context"
	"encoding/json"
	"errors"
	"fmt"
	"log"
	"net"
	"net/netip"
	"os"
	"path/filepath"
	"sort"
	"strings"
	"sync"
	"time"
	"unsafe"

	"tailscale.com/client/local"
	"tailscale.com/envknob"
	"tailscale.com/ipn/ipnstate"
	"tailscale.com/logtail"
	"tailscale.com/tsnet"
)

func init() {
	// The node's logs stay on this machine, in the program's own log.
	envknob.SetNoLogsNoSupport()
	logtail.Disable()
	log.SetOutput(&processLog)
	log.SetFlags(0)
}

// processLog takes what Go packages write to the standard logger (nothing
// goes to the host's stderr) to the newest open node's log.
var processLog processWriter

type processWriter struct {
	mu  sync.Mutex
	out *node
}

func (w *processWriter) Write(p []byte) (int, error) {
	w.mu.Lock()
	n := w.out
	w.mu.Unlock()
	if n != nil {
		n.logf("%s", strings.TrimRight(string(p), "\n"))
	}
	return len(p), nil
}

type node struct {
	srv     *tsnet.Server
	ctx     context.Context // ends with close
	cancel  context.CancelFunc
	hasKey  bool
	logFn   C.tmnode_log_fn
	logArg  unsafe.Pointer
	logMu   sync.Mutex // held while the log is called; close waits for it
	logOff  bool
	mu      sync.Mutex
	lns     map[int64]*listener
	started bool
}

// listener takes connections on a goroutine of its own, so that an accept
// that times out or is cancelled leaves the listener open and the next
// connection for the next accept.
type listener struct {
	ln     net.Listener
	node   *node
	conns  chan net.Conn
	closed chan struct{}
	once   sync.Once
}

func (l *listener) run() {
	for {
		c, err := l.ln.Accept()
		if err != nil {
			l.close()
			return
		}
		select {
		case l.conns <- c:
		case <-l.closed:
			c.Close()
			return
		}
	}
}

var (
	handlesMu sync.Mutex
	nextID    int64
	nodes     = map[int64]*node{}
	listeners = map[int64]*listener{}
	cancels   = map[int64]*cancelHandle{}
)

type cancelHandle struct {
	ctx    context.Context
	cancel context.CancelFunc
}

func newID() int64 { nextID++; return nextID }

func getNode(h C.tmnode_t) *node {
	handlesMu.Lock()
	defer handlesMu.Unlock()
	return nodes[int64(h)]
}

func (n *node) logf(format string, args ...any) {
	line := fmt.Sprintf(format, args...)
	line = strings.ReplaceAll(strings.TrimRight(line, "\n"), "\n", " | ")
	if line == "" {
		return
	}
	n.logMu.Lock()
	defer n.logMu.Unlock()
	if n.logOff || n.logFn == nil {
		return
	}
	b := []byte(line)
	C.tmnode_call_log(n.logFn, n.logArg, (*C.char)(unsafe.Pointer(&b[0])), C.size_t(len(b)))
}

func putErr(buf *C.char, n C.size_t, err error) C.int {
	putText(buf, n, err.Error())
	return -1
}

func putText(buf *C.char, n C.size_t, s string) {
	if s == "" {
		C.tmnode_put(buf, n, nil, 0)
		return
	}
	b := []byte(s)
	C.tmnode_put(buf, n, (*C.char)(unsafe.Pointer(&b[0])), C.size_t(len(b)))
}

// callContext bounds one call: the node's life, the time-out, the cancel handle.
func (n *node) callContext(timeoutMs C.int64_t, c C.tmnode_cancel_t) (context.Context, context.CancelFunc) {
	ctx, cancel := context.WithCancel(n.ctx)
	if timeoutMs >= 0 {
		ctx, cancel = context.WithTimeout(n.ctx, time.Duration(timeoutMs)*time.Millisecond)
	}
	if c != 0 {
		handlesMu.Lock()
		ch := cancels[int64(c)]
		handlesMu.Unlock()
		if ch != nil {
			stop := context.AfterFunc(ch.ctx, cancel)
			inner := cancel
			cancel = func() { stop(); inner() }
		}
	}
	return ctx, cancel
}

// contextErr names why a call's context ended, in the words of this program.
func contextErr(ctx context.Context, n *node, err error) error {
	switch {
	case n.ctx.Err() != nil:
		return errors.New("tailnet node closed")
	case errors.Is(ctx.Err(), context.DeadlineExceeded):
		return fmt.Errorf("deadline exceeded: %v", err)
	case ctx.Err() != nil:
		return errors.New("canceled")
	}
	return err
}

//export tmnode_new
func tmnode_new(dir, hostname, controlURL, authKey *C.char, logFn C.tmnode_log_fn, logArg unsafe.Pointer,
	errBuf *C.char, errLen C.size_t) C.tmnode_t {
	d, host, ctl, key := C.GoString(dir), C.GoString(hostname), C.GoString(controlURL), C.GoString(authKey)
	if d == "" || host == "" {
		putText(errBuf, errLen, "a state folder and a host name are required")
		return 0
	}
	if !strings.HasPrefix(ctl, "http://") && !strings.HasPrefix(ctl, "https://") {
		putText(errBuf, errLen, fmt.Sprintf("control URL %q is not http:// or https://", ctl))
		return 0
	}
	n := &node{logFn: logFn, logArg: logArg, lns: map[int64]*listener{}, hasKey: key != ""}
	n.ctx, n.cancel = context.WithCancel(context.Background())
	n.srv = &tsnet.Server{
		Dir:        d,
		Hostname:   host,
		ControlURL: ctl,
		AuthKey:    key,
		Logf:       func(f string, a ...any) { n.logf("tailnet: tsnet: "+f, a...) },
		UserLogf:   func(f string, a ...any) { n.logf("tailnet: tsnet: "+f, a...) },
	}
	handlesMu.Lock()
	id := newID()
	nodes[id] = n
	handlesMu.Unlock()
	processLog.mu.Lock()
	processLog.out = n
	processLog.mu.Unlock()
	return C.tmnode_t(id)
}

//export tmnode_cancel_new
func tmnode_cancel_new() C.tmnode_cancel_t {
	ctx, cancel := context.WithCancel(context.Background())
	handlesMu.Lock()
	defer handlesMu.Unlock()
	id := newID()
	cancels[id] = &cancelHandle{ctx, cancel}
	return C.tmnode_cancel_t(id)
}

//export tmnode_cancel
func tmnode_cancel(c C.tmnode_cancel_t) {
	handlesMu.Lock()
	h := cancels[int64(c)]
	handlesMu.Unlock()
	if h != nil {
		h.cancel()
	}
}

//export tmnode_cancel_free
func tmnode_cancel_free(c C.tmnode_cancel_t) {
	handlesMu.Lock()
	h := cancels[int64(c)]
	delete(cancels, int64(c))
	handlesMu.Unlock()
	if h != nil {
		h.cancel()
	}
}

//export tmnode_free
func tmnode_free(p unsafe.Pointer) { C.free(p) }

type nodeJSON struct {
	HostName string
	DNSName  string
	IPs      []string
	Online   bool
}

type statusJSON struct {
	Self  nodeJSON
	Peers []nodeJSON
}

func firstLabel(dnsName string) string {
	name, _, _ := strings.Cut(strings.TrimSuffix(dnsName, "."), ".")
	return name
}

func toNodeJSON(dnsName string, ips []netip.Addr, online bool) nodeJSON {
	out := nodeJSON{HostName: firstLabel(dnsName), DNSName: dnsName, IPs: []string{}, Online: online}
	for _, ip := range ips {
		out.IPs = append(out.IPs, ip.String())
	}
	return out
}

func toStatusJSON(st *ipnstate.Status) statusJSON {
	var out statusJSON
	if st.Self != nil {
		out.Self = toNodeJSON(st.Self.DNSName, st.Self.TailscaleIPs, st.BackendState == "Running")
	}
	out.Peers = []nodeJSON{}
	for _, p := range st.Peer {
		out.Peers = append(out.Peers, toNodeJSON(p.DNSName, p.TailscaleIPs, p.Online))
	}
	sort.Slice(out.Peers, func(i, j int) bool { return out.Peers[i].HostName < out.Peers[j].HostName })
	return out
}

func putJSON(out **C.char, v any) {
	b, _ := json.Marshal(v)
	*out = C.CString(string(b))
}

func (n *node) client() (*local.Client, error) {
	n.mu.Lock()
	n.started = true
	n.mu.Unlock()
	return n.srv.LocalClient()
}

// status is the node's view of the tailnet, a call that ran out of time or
// was cancelled said as such.
func (n *node) status(ctx context.Context) (*ipnstate.Status, error) {
	lc, err := n.client()
	if err != nil {
		return nil, err
	}
	st, err := lc.Status(ctx)
	if err != nil {
		return nil, contextErr(ctx, n, err)
	}
	return st, nil
}

//export tmnode_up
func tmnode_up(h C.tmnode_t, timeoutMs C.int64_t, c C.tmnode_cancel_t, out **C.char, errBuf *C.char,
	errLen C.size_t) C.int {
	n := getNode(h)
	if n == nil {
		return putErr(errBuf, errLen, errors.New("tailnet node closed"))
	}
	if !n.hasKey {
		if fi, err := os.Stat(filepath.Join(n.srv.Dir, "tailscaled.state")); err != nil || fi.Size() == 0 {
			return putErr(errBuf, errLen, errors.New("no saved node state and no auth key: an auth key is needed to join the tailnet"))
		}
	}
	ctx, cancel := n.callContext(timeoutMs, c)
	defer cancel()
	if _, err := n.client(); err != nil {
		return putErr(errBuf, errLen, err)
	}
	st, err := n.srv.Up(ctx)
	if err != nil {
		if ctx.Err() != nil {
			return putErr(errBuf, errLen, contextErr(ctx, n, err))
		}
		return putErr(errBuf, errLen, errors.New(strings.TrimPrefix(strings.TrimPrefix(err.Error(), "tsnet.Up: "), "backend: ")))
	}
	putJSON(out, toStatusJSON(st))
	return 0
}

//export tmnode_status
func tmnode_status(h C.tmnode_t, timeoutMs C.int64_t, c C.tmnode_cancel_t, out **C.char, errBuf *C.char,
	errLen C.size_t) C.int {
	n := getNode(h)
	if n == nil {
		return putErr(errBuf, errLen, errors.New("tailnet node closed"))
	}
	ctx, cancel := n.callContext(timeoutMs, c)
	defer cancel()
	st, err := n.status(ctx)
	if err != nil {
		return putErr(errBuf, errLen, err)
	}
	putJSON(out, toStatusJSON(st))
	return 0
}

//export tmnode_whois
func tmnode_whois(h C.tmnode_t, addr *C.char, timeoutMs C.int64_t, c C.tmnode_cancel_t, out **C.char,
	errBuf *C.char, errLen C.size_t) C.int {
	n := getNode(h)
	if n == nil {
		return putErr(errBuf, errLen, errors.New("tailnet node closed"))
	}
	a := C.GoString(addr)
	ctx, cancel := n.callContext(timeoutMs, c)
	defer cancel()
	lc, err := n.client()
	if err != nil {
		return putErr(errBuf, errLen, err)
	}
	who, err := lc.WhoIs(ctx, a)
	if errors.Is(err, local.ErrPeerNotFound) {
		return putErr(errBuf, errLen, fmt.Errorf("no tailnet node owns address %s", a))
	}
	if err != nil {
		return putErr(errBuf, errLen, contextErr(ctx, n, err))
	}
	if who.Node == nil {
		return putErr(errBuf, errLen, fmt.Errorf("no tailnet node owns address %s", a))
	}
	var ips []netip.Addr
	for _, p := range who.Node.Addresses {
		ips = append(ips, p.Addr())
	}
	putJSON(out, toNodeJSON(who.Node.Name, ips, true))
	return 0
}

//export tmnode_listen
func tmnode_listen(h C.tmnode_t, addr *C.char, errBuf *C.char, errLen C.size_t) C.tmnode_listener_t {
	n := getNode(h)
	if n == nil {
		putErr(errBuf, errLen, errors.New("tailnet node closed"))
		return 0
	}
	ln, err := n.srv.Listen("tcp", C.GoString(addr))
	if err != nil {
		putErr(errBuf, errLen, err)
		return 0
	}
	l := &listener{ln: ln, node: n, conns: make(chan net.Conn), closed: make(chan struct{})}
	go l.run()
	handlesMu.Lock()
	id := newID()
	listeners[id] = l
	handlesMu.Unlock()
	n.mu.Lock()
	n.lns[id] = l
	n.mu.Unlock()
	return C.tmnode_listener_t(id)
}

func (l *listener) close() {
	l.once.Do(func() {
		close(l.closed)
		l.ln.Close()
	})
}

//export tmnode_listener_close
func tmnode_listener_close(h C.tmnode_listener_t) {
	handlesMu.Lock()
	l := listeners[int64(h)]
	delete(listeners, int64(h))
	handlesMu.Unlock()
	if l == nil {
		return
	}
	l.node.mu.Lock()
	delete(l.node.lns, int64(h))
	l.node.mu.Unlock()
	l.close()
}

//export tmnode_accept
func tmnode_accept(h C.tmnode_listener_t, timeoutMs C.int64_t, c C.tmnode_cancel_t, sock *C.tmnode_socket_t,
	localBuf *C.char, localLen C.size_t, remoteBuf *C.char, remoteLen C.size_t, errBuf *C.char,
	errLen C.size_t) C.int {
	handlesMu.Lock()
	l := listeners[int64(h)]
	handlesMu.Unlock()
	if l == nil {
		return putErr(errBuf, errLen, net.ErrClosed)
	}
	ctx, cancel := l.node.callContext(timeoutMs, c)
	defer cancel()
	var conn net.Conn
	select {
	case conn = <-l.conns:
	case <-l.closed:
		return putErr(errBuf, errLen, net.ErrClosed)
	case <-ctx.Done():
		return putErr(errBuf, errLen, contextErr(ctx, l.node, ctx.Err()))
	}
	return putConn(conn, sock, localBuf, localLen, remoteBuf, remoteLen, errBuf, errLen)
}

// putConn hands a connection over with its two addresses.
func putConn(conn net.Conn, sock *C.tmnode_socket_t, localBuf *C.char, localLen C.size_t, remoteBuf *C.char,
	remoteLen C.size_t, errBuf *C.char, errLen C.size_t) C.int {
	local, remote := conn.LocalAddr().String(), conn.RemoteAddr().String()
	fd, err := handOver(conn)
	if err != nil {
		return putErr(errBuf, errLen, err)
	}
	*sock = C.tmnode_socket_t(fd)
	putText(localBuf, localLen, local)
	putText(remoteBuf, remoteLen, remote)
	return 0
}

// resolve finds the tailnet address of "name:port" among the nodes the
// status lists: an address, a first label or a whole MagicDNS name.
func resolve(st *ipnstate.Status, addr string) (string, error) {
	host, port, err := net.SplitHostPort(addr)
	if err != nil {
		return "", err
	}
	bare := strings.TrimSuffix(host, ".")
	if ip, err := netip.ParseAddr(bare); err == nil {
		return net.JoinHostPort(ip.String(), port), nil
	}
	for _, p := range st.Peer {
		dns := strings.TrimSuffix(p.DNSName, ".")
		if !strings.EqualFold(firstLabel(p.DNSName), bare) && !strings.EqualFold(dns, bare) {
			continue
		}
		if !p.Online {
			return "", fmt.Errorf("tailnet node %q is offline", firstLabel(p.DNSName))
		}
		for _, ip := range p.TailscaleIPs {
			if ip.Is4() {
				return net.JoinHostPort(ip.String(), port), nil
			}
		}
		return "", fmt.Errorf("%s has no IPv4 tailnet address", firstLabel(p.DNSName))
	}
	return "", fmt.Errorf("unknown tailnet node %q", host)
}

//export tmnode_dial
func tmnode_dial(h C.tmnode_t, addr *C.char, timeoutMs C.int64_t, c C.tmnode_cancel_t, sock *C.tmnode_socket_t,
	localBuf *C.char, localLen C.size_t, remoteBuf *C.char, remoteLen C.size_t, errBuf *C.char,
	errLen C.size_t) C.int {
	n := getNode(h)
	if n == nil {
		return putErr(errBuf, errLen, errors.New("tailnet node closed"))
	}
	ctx, cancel := n.callContext(timeoutMs, c)
	defer cancel()
	st, err := n.status(ctx)
	if err != nil {
		return putErr(errBuf, errLen, err)
	}
	target, err := resolve(st, C.GoString(addr))
	if err != nil {
		return putErr(errBuf, errLen, err)
	}
	conn, err := n.srv.Dial(ctx, "tcp", target)
	if err != nil {
		return putErr(errBuf, errLen, contextErr(ctx, n, err))
	}
	return putConn(conn, sock, localBuf, localLen, remoteBuf, remoteLen, errBuf, errLen)
}

//export tmnode_close
func tmnode_close(h C.tmnode_t) {
	handlesMu.Lock()
	n := nodes[int64(h)]
	delete(nodes, int64(h))
	handlesMu.Unlock()
	if n == nil {
		return
	}
	n.cancel()
	n.mu.Lock()
	lns := n.lns
	n.lns = map[int64]*listener{}
	started := n.started
	n.mu.Unlock()
	handlesMu.Lock()
	for id := range lns {
		delete(listeners, id)
	}
	handlesMu.Unlock()
	for _, l := range lns {
		l.close()
	}
	if started {
		n.srv.Close()
	}
	processLog.mu.Lock()
	if processLog.out == n {
		processLog.out = nil
	}
	processLog.mu.Unlock()
	n.logMu.Lock()
	n.logOff = true
	n.logMu.Unlock()
}

func main() {}
