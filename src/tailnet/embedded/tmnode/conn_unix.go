//go:build unix

package main

import (
	"io"
	"net"
	"os"
	"syscall"
)

// handOver gives a tailnet connection to the host as one end of a socket
// pair: the host's TLS sits on that descriptor, and the other end is
// pumped to and from the tailnet connection. Each byte is copied once in
// Go, out of (or into) the user-space network stack, which is the copy
// tsnet's own connections make; the rest is the kernel's.
func handOver(c net.Conn) (int, error) {
	fds, err := syscall.Socketpair(syscall.AF_UNIX, syscall.SOCK_STREAM|syscall.SOCK_CLOEXEC, 0)
	if err != nil {
		c.Close()
		return -1, err
	}
	f := os.NewFile(uintptr(fds[1]), "tailnet-conn")
	fc, err := net.FileConn(f)
	f.Close()
	if err != nil {
		syscall.Close(fds[0])
		c.Close()
		return -1, err
	}
	go pump(c, fc.(*net.UnixConn))
	return fds[0], nil
}

// The connection's buffer per direction: a TLS record of 16 KiB goes
// through whole, and a sling's frames in a few steps.
const pumpBuffer = 128 << 10

type closeWriter interface{ CloseWrite() error }

// pump copies both ways until both ends are done. A clean end of one side's
// stream is passed on as a half close; a failure ends both.
func pump(ts net.Conn, host *net.UnixConn) {
	done := make(chan struct{}, 2)
	copyHalf := func(dst, src net.Conn) {
		buf := make([]byte, pumpBuffer)
		_, err := io.CopyBuffer(struct{ io.Writer }{dst}, struct{ io.Reader }{src}, buf)
		if err == nil {
			if cw, ok := dst.(closeWriter); ok && cw.CloseWrite() == nil {
				done <- struct{}{}
				return
			}
		}
		ts.Close()
		host.Close()
		done <- struct{}{}
	}
	go copyHalf(host, ts)
	go copyHalf(ts, host)
	<-done
	<-done
	ts.Close()
	host.Close()
}
