#!/usr/bin/python3
"""Talks to the mock notification daemon on a private bus.

  notify_mock.py calls ADDRESS   prints the recorded Notify calls as JSON
  notify_mock.py fail ADDRESS    makes Notify answer with an error
"""
import json
import sys

import dbus

MOCK = 'org.freedesktop.DBus.Mock'


def mock(address):
    bus = dbus.bus.BusConnection(address)
    obj = bus.get_object('org.freedesktop.Notifications', '/org/freedesktop/Notifications')
    return dbus.Interface(obj, MOCK)


def plain(value):
    if isinstance(value, dbus.Byte):
        return ['y', int(value)]
    if isinstance(value, dbus.Int32):
        return ['i', int(value)]
    if isinstance(value, dbus.UInt32):
        return ['u', int(value)]
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, dbus.Dictionary):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, dbus.Array):
        return [plain(v) for v in value]
    return value


def main():
    command, address = sys.argv[1], sys.argv[2]
    m = mock(address)
    if command == 'calls':
        calls = m.GetMethodCalls('Notify')
        print(json.dumps([[plain(a) for a in args] for _, args in calls]))
    elif command == 'fail':
        m.AddMethod('org.freedesktop.Notifications', 'Notify', 'susssasa{sv}i', 'u',
                    "raise dbus.exceptions.DBusException('the screen is locked', "
                    "name='org.example.Locked')")
    else:
        sys.exit('unknown command ' + command)


if __name__ == '__main__':
    main()
