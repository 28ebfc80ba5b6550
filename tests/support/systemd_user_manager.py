#!/usr/bin/python3
"""A stand-in for the systemd 252 user manager on a private session bus.

It reproduces the shapes and sequences the real manager sends:
- a unit's object path is /org/freedesktop/systemd1/unit/ plus its name with
  every byte outside [A-Za-z0-9] (and a leading digit) as _ and two
  lower-case hex digits;
- ActiveState is on org.freedesktop.systemd1.Unit, Result on
  org.freedesktop.systemd1.Service (service units only here); each interface
  comes in a PropertiesChanged of its own, the Service one first, and every
  signal carries the interface's whole property set, changed or not;
- units load on demand (LoadUnit, or a call on their path); an inactive unit
  is unloaded right after its stop job, after which GetUnit fails with
  org.freedesktop.systemd1.NoSuchUnit "Unit X not loaded.";
- a job on a unit is announced (JobNew, a Unit signal for its Job property)
  before the unit's state moves: a failed unit reads "failed" while its
  start job is queued;
- signals go out only after Subscribe.

Tests drive it through test.SystemdStandIn on /org/freedesktop/systemd1:
Start(unit) starts a long-running service, Stop(unit) stops it, Exit(unit,
result) makes its process end by itself ("success": inactive, else failed),
Oneshot(unit) runs a oneshot service to its end, FailStart(unit, result) is a
start that fails while activating, Fail(unit) fails a unit without a Service
interface (a target, say).

Usage: systemd_user_manager.py [--hang-first-subscribe] [--hang-first-state] BUS_ADDRESS
                               [UNIT[=failed:RESULT]...]

The units named after the address are loaded and active from the start, as
a manager started again (or re-executed) finds the units it runs; with
"=failed:RESULT" a unit is loaded failed with that Result instead.
--hang-first-subscribe leaves the first Subscribe call unanswered (a
manager too busy to answer in time); later calls are answered.
--hang-first-state does the same with the first Get of a unit's ActiveState.
"""

import sys

import dbus
import dbus.lowlevel
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = 'org.freedesktop.systemd1'
ROOT = '/org/freedesktop/systemd1'
UNIT_PREFIX = ROOT + '/unit/'
MANAGER = 'org.freedesktop.systemd1.Manager'
UNIT = 'org.freedesktop.systemd1.Unit'
SERVICE = 'org.freedesktop.systemd1.Service'
PROPS = 'org.freedesktop.DBus.Properties'
CONTROL = 'test.SystemdStandIn'

SUB_STATES = {'inactive': 'dead', 'activating': 'start', 'active': 'running', 'deactivating': 'stop',
              'failed': 'failed'}


def unit_name(path):
    """The name a unit path stands for."""
    elem, out, i = path[len(UNIT_PREFIX):], bytearray(), 0
    while i < len(elem):
        if elem[i] == '_' and len(elem[i + 1:i + 3]) == 2:
            out.append(int(elem[i + 1:i + 3], 16))
            i += 3
        else:
            out.append(ord(elem[i]))
            i += 1
    return out.decode(errors='replace')


def unit_path(name):
    out = []
    for i, b in enumerate(name.encode()):
        c = chr(b)
        if (c.isascii() and c.isalpha()) or (i > 0 and c.isascii() and c.isdigit()):
            out.append(c)
        else:
            out.append('_%02x' % b)
    return UNIT_PREFIX + (''.join(out) or '_')


class Unit:
    def __init__(self, name):
        self.name = name
        self.path = unit_path(name)
        self.state = 'inactive'
        self.job = (dbus.UInt32(0), dbus.ObjectPath('/'))
        self.result = 'success'

    def is_service(self):
        return self.name.endswith('.service')

    def unit_props(self):
        return {'Id': self.name, 'Names': dbus.Array([self.name], signature='s'), 'LoadState': 'loaded',
                'ActiveState': self.state, 'SubState': SUB_STATES.get(self.state, self.state),
                'Job': dbus.Struct(self.job, signature='uo')}

    def service_props(self):
        return {'Result': self.result, 'MainPID': dbus.UInt32(4242 if self.state == 'active' else 0)}


class Manager(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, ROOT)
        self.bus = bus
        self.units = {}
        self.subscribed = False
        self.next_job = 1
        self.hang_subscribe = False

    # ------------------------------------------------------------ signals

    def emit(self, path, interface, member, signature, *args):
        if not self.subscribed:
            return
        msg = dbus.lowlevel.SignalMessage(path, interface, member)
        msg.append(*args, signature=signature)
        self.bus.send_message(msg)

    def send_changed(self, unit):
        # As the manager does: the unit type's interface first, then Unit.
        if unit.is_service():
            self.emit(unit.path, PROPS, 'PropertiesChanged', 'sa{sv}as', SERVICE, unit.service_props(), [])
        self.emit(unit.path, PROPS, 'PropertiesChanged', 'sa{sv}as', UNIT, unit.unit_props(), [])

    def set_state(self, unit, state, result=None):
        if result is not None:
            unit.result = result
        unit.state = state
        self.send_changed(unit)

    # ------------------------------------------------------------ units and jobs

    def load(self, name):
        unit = self.units.get(name)
        if unit is None:
            unit = self.units[name] = Unit(name)
            self.emit(ROOT, MANAGER, 'UnitNew', 'so', name, unit.path)
        return unit

    def unload(self, unit):
        del self.units[unit.name]
        self.emit(ROOT, MANAGER, 'UnitRemoved', 'so', unit.name, unit.path)

    def job_begin(self, unit):
        job_id = self.next_job
        self.next_job += 1
        path = '%s/job/%d' % (ROOT, job_id)
        unit.job = (dbus.UInt32(job_id), dbus.ObjectPath(path))
        self.emit(ROOT, MANAGER, 'JobNew', 'uos', job_id, path, unit.name)
        # The Job property changed: a Unit signal with the state as it still is.
        self.emit(unit.path, PROPS, 'PropertiesChanged', 'sa{sv}as', UNIT, unit.unit_props(), [])
        return job_id, path

    def job_end(self, unit, job, result='done'):
        unit.job = (dbus.UInt32(0), dbus.ObjectPath('/'))
        self.emit(ROOT, MANAGER, 'JobRemoved', 'uoss', job[0], job[1], unit.name, result)
        # An inactive unit nothing refers to is collected right away.
        if unit.state == 'inactive':
            self.unload(unit)

    def unit_for_path(self, path):
        for unit in self.units.values():
            if unit.path == path:
                return unit
        return None

    # ------------------------------------------------------------ Manager

    @dbus.service.method(MANAGER, in_signature='', out_signature='', async_callbacks=('reply', 'error'))
    def Subscribe(self, reply, error):
        if self.hang_subscribe:
            self.hang_subscribe = False
            return
        self.subscribed = True
        reply()

    @dbus.service.method(MANAGER, in_signature='s', out_signature='o')
    def GetUnit(self, name):
        unit = self.units.get(str(name))
        if unit is None:
            raise dbus.exceptions.DBusException('Unit %s not loaded.' % name,
                                                name='org.freedesktop.systemd1.NoSuchUnit')
        return unit.path

    @dbus.service.method(MANAGER, in_signature='s', out_signature='o')
    def LoadUnit(self, name):
        name = str(name)
        if '.' not in name or name.startswith('.'):
            raise dbus.exceptions.DBusException('Unit name %s is not valid.' % name,
                                                name='org.freedesktop.DBus.Error.InvalidArgs')
        return self.load(name).path

    # ------------------------------------------------------------ test control

    @dbus.service.method(CONTROL, in_signature='s', out_signature='')
    def Start(self, name):
        unit = self.load(str(name))
        job = self.job_begin(unit)
        if unit.state != 'active':
            self.set_state(unit, 'activating', 'success')
            self.set_state(unit, 'active')
        self.job_end(unit, job)

    @dbus.service.method(CONTROL, in_signature='s', out_signature='')
    def Stop(self, name):
        unit = self.load(str(name))
        job = self.job_begin(unit)
        if unit.state == 'active':
            self.set_state(unit, 'deactivating')
        self.set_state(unit, 'inactive')
        self.job_end(unit, job)

    @dbus.service.method(CONTROL, in_signature='ss', out_signature='')
    def Exit(self, name, result):
        unit = self.units[str(name)]
        self.set_state(unit, 'inactive' if result == 'success' else 'failed', str(result))
        if unit.state == 'inactive':
            self.unload(unit)

    @dbus.service.method(CONTROL, in_signature='s', out_signature='')
    def Oneshot(self, name):
        unit = self.load(str(name))
        job = self.job_begin(unit)
        self.set_state(unit, 'activating', 'success')
        self.set_state(unit, 'inactive')
        self.job_end(unit, job)

    @dbus.service.method(CONTROL, in_signature='ss', out_signature='')
    def FailStart(self, name, result):
        unit = self.load(str(name))
        job = self.job_begin(unit)
        self.set_state(unit, 'activating', 'success')
        self.set_state(unit, 'failed', str(result))
        self.job_end(unit, job, 'failed')

    @dbus.service.method(CONTROL, in_signature='s', out_signature='')
    def Fail(self, name):
        unit = self.load(str(name))
        self.set_state(unit, 'failed')


class UnitObjects(dbus.service.FallbackObject):
    """Every path under .../unit/: a call on the path of a unit that is not
    loaded loads it, as the manager does."""

    def __init__(self, bus, manager):
        super().__init__(bus, UNIT_PREFIX.rstrip('/'))
        self.manager = manager

    def unit(self, rel):
        path = UNIT_PREFIX.rstrip('/') + rel
        return self.manager.unit_for_path(path) or self.manager.load(unit_name(path))

    def props(self, unit, interface):
        if interface == UNIT:
            return unit.unit_props()
        if interface == SERVICE and unit.is_service():
            return unit.service_props()
        raise dbus.exceptions.DBusException('Unknown interface %s.' % interface,
                                            name='org.freedesktop.DBus.Error.UnknownInterface')

    @dbus.service.method(PROPS, in_signature='ss', out_signature='v', rel_path_keyword='rel',
                         async_callbacks=('reply', 'error'))
    def Get(self, interface, prop, rel, reply, error):
        if self.manager.hang_state and interface == UNIT and prop == 'ActiveState':
            self.manager.hang_state = False
            return
        props = self.props(self.unit(rel), str(interface))
        if str(prop) not in props:
            raise dbus.exceptions.DBusException('Unknown property %s.' % prop,
                                                name='org.freedesktop.DBus.Error.UnknownProperty')
        reply(props[str(prop)])

    @dbus.service.method(PROPS, in_signature='s', out_signature='a{sv}', rel_path_keyword='rel')
    def GetAll(self, interface, rel):
        return self.props(self.unit(rel), str(interface))


def main():
    DBusGMainLoop(set_as_default=True)
    args = sys.argv[1:]
    flags = set()
    while args and args[0].startswith('--'):
        flags.add(args.pop(0))
    bus = dbus.bus.BusConnection(args[0])
    manager = Manager(bus)
    manager.hang_subscribe = '--hang-first-subscribe' in flags
    manager.hang_state = '--hang-first-state' in flags
    for spec in args[1:]:
        name, _, state = spec.partition('=')
        unit = manager.load(name)
        if state.startswith('failed:'):
            unit.state, unit.result = 'failed', state[len('failed:'):]
        else:
            unit.state = 'active'
    UnitObjects(bus, manager)
    bus.request_name(NAME)
    GLib.MainLoop().run()


if __name__ == '__main__':
    main()
