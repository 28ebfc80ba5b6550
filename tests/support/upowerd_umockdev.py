# The real upowerd on the bus named by DBUS_SYSTEM_BUS_ADDRESS, over a
# umockdev testbed holding a mains supply "AC" (online) and a battery "BAT0"
# (48 of 60 Wh: 80 %). Run it under umockdev-wrapper, in a mount namespace of
# its own with a tmpfs over /var/lib/upower (upowerd keeps its history
# there).
#
# Commands, one per line, from the FIFO named as the only argument:
#   set <device> <attribute> <value>   writes a sysfs attribute, then sends
#                                      the device's "change" uevent
#   quit                               stops upowerd and ends
# Each command is acknowledged by "ok <command>" on standard output.
import ctypes
import os
import signal
import subprocess
import sys

import gi

gi.require_version('UMockdev', '1.0')
from gi.repository import UMockdev  # noqa: E402

testbed = UMockdev.Testbed.new()
devices = {
    'AC': testbed.add_device('power_supply', 'AC', None, ['type', 'Mains', 'online', '1'], []),
    'BAT0': testbed.add_device('power_supply', 'BAT0', None,
                               ['type', 'Battery', 'present', '1', 'status', 'Discharging',
                                'energy_full', '60000000', 'energy_full_design', '80000000',
                                'energy_now', '48000000', 'voltage_now', '12000000'],
                               ['POWER_SUPPLY_ONLINE', '1']),
}

env = dict(os.environ)
env['UMOCKDEV_DIR'] = testbed.get_root_dir()
# upowerd ends with this driver, however the driver ends (PR_SET_PDEATHSIG).
upowerd = subprocess.Popen(['/usr/libexec/upowerd'], env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           preexec_fn=lambda: ctypes.CDLL('libc.so.6').prctl(1, signal.SIGTERM))
try:
    with open(sys.argv[1]) as commands:
        for line in commands:
            words = line.split()
            if words[:1] == ['set'] and len(words) == 4:
                path = devices[words[1]]
                testbed.set_attribute(path, words[2], words[3])
                testbed.uevent(path, 'change')
            elif words == ['quit']:
                break
            print('ok', line.strip(), flush=True)
finally:
    upowerd.terminate()
    upowerd.wait()
