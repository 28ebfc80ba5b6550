# Runs a program (argv[1:]) with NETLINK_ROUTE sockets refused, as on a
# kernel or sandbox without rtnetlink: socket(AF_NETLINK, *, NETLINK_ROUTE)
# fails with EAFNOSUPPORT through a seccomp filter; every other call passes.
import ctypes, os, struct, sys
libc = ctypes.CDLL(None, use_errno=True)
def ins(code, k, jt=0, jf=0): return struct.pack('HBBI', code, jt, jf, k)
LD, JEQ, RET = 0x20, 0x15, 0x06
# arch x86_64, else allow; socket(2), else allow; AF_NETLINK, else allow;
# protocol 0 (NETLINK_ROUTE): refuse, else allow.
prog = b''.join([ins(LD, 4), ins(JEQ, 0xc000003e, 0, 7), ins(LD, 0), ins(JEQ, 41, 0, 5), ins(LD, 16), ins(JEQ, 16, 0, 3),
                 ins(LD, 32), ins(JEQ, 0, 0, 1), ins(RET, 0x00050000 | 97), ins(RET, 0x7fff0000)])
filt = ctypes.create_string_buffer(prog, len(prog))
fprog = ctypes.create_string_buffer(struct.pack('HxxxxxxQ', len(prog) // 8, ctypes.addressof(filt)), 16)
if libc.prctl(38, 1, 0, 0, 0) != 0 or libc.prctl(22, 2, ctypes.c_void_p(ctypes.addressof(fprog)), 0, 0) != 0:
    sys.exit('seccomp: %s' % os.strerror(ctypes.get_errno()))
os.execv(sys.argv[1], sys.argv[1:])
