'''BlueZ with the voice remote: the bluez5 template of python-dbusmock plus a remote
that offers the ATVV GATT service, for the remote bridge's BlueZ back end.'''

import dbus

from dbusmock import OBJECT_MANAGER_IFACE, mockobject
from dbusmock.templates import bluez5

BUS_NAME = bluez5.BUS_NAME
MAIN_OBJ = bluez5.MAIN_OBJ
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

MOCK_IFACE = 'org.bluez.Mock'
DEVICE_IFACE = 'org.bluez.Device1'
ADAPTER_IFACE = 'org.bluez.Adapter1'
SERVICE_IFACE = 'org.bluez.GattService1'
CHAR_IFACE = 'org.bluez.GattCharacteristic1'

ATVV = 'ab5e0001-5a21-4f05-bc7d-af01f617b664'
WRITE = 'ab5e0002-5a21-4f05-bc7d-af01f617b664'
AUDIO = 'ab5e0003-5a21-4f05-bc7d-af01f617b664'
CONTROL = 'ab5e0004-5a21-4f05-bc7d-af01f617b664'

def load(mock, parameters):
    bluez5.load(mock, parameters)


# The template's own helpers and methods (AddAdapter, StartDiscovery, ...).
for _name in dir(bluez5):
    _fn = getattr(bluez5, _name)
    if hasattr(_fn, '_dbus_interface') and _name not in globals():
        globals()[_name] = _fn


def _added(path, iface, props):
    mockobject.objects['/'].EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}',
                                       [dbus.ObjectPath(path), {iface: props}])


# Remotes that sleep: BlueZ keeps them with their name, but a connection times out.
_asleep = set()


def _connect(device):
    if device.path in _asleep:
        raise dbus.exceptions.DBusException('Page Timeout', name='org.bluez.Error.Failed')
    device.UpdateProperties(DEVICE_IFACE, {'Connected': dbus.Boolean(True)})
    device.UpdateProperties(DEVICE_IFACE, {'ServicesResolved': dbus.Boolean(True)})


def _disconnect(device):
    device.UpdateProperties(DEVICE_IFACE, {'ServicesResolved': dbus.Boolean(False),
                                           'Connected': dbus.Boolean(False)})


def _start_notify(char):
    char.UpdateProperties(CHAR_IFACE, {'Notifying': dbus.Boolean(True)})


def _stop_notify(char):
    char.UpdateProperties(CHAR_IFACE, {'Notifying': dbus.Boolean(False)})


def _write_value(char, value, options):
    # Tests await this signal rather than polling for the write.
    char.EmitSignal(MOCK_IFACE, 'Written', 'ays', [dbus.ByteArray(bytes(value)), str(options.get('type', ''))])


@dbus.service.method(MOCK_IFACE, in_signature='sss', out_signature='')
def SetAdapterProperty(self, adapter_path, name, value):
    '''Sets Powered (value "true"/"false") on an adapter.'''
    mockobject.objects[adapter_path].UpdateProperties(ADAPTER_IFACE, {name: dbus.Boolean(value == 'true')})


@dbus.service.method(MOCK_IFACE, in_signature='sssbs', out_signature='o')
def AddRemote(self, adapter_name, address, name, connected, profile):
    '''A remote under the adapter. profile: "full", "write-without-response" or
    "no-service". An empty name leaves Name out, as for a device not yet named.'''
    adapter_path = '/org/bluez/' + adapter_name
    path = adapter_path + '/dev_' + address.replace(':', '_').upper()
    props = {
        'Address': dbus.String(address),
        'Alias': dbus.String(name or address.replace(':', '-')),
        'Adapter': dbus.ObjectPath(adapter_path),
        'Paired': dbus.Boolean(True),
        'Connected': dbus.Boolean(connected),
        'ServicesResolved': dbus.Boolean(connected),
        'UUIDs': dbus.Array([] if profile == 'no-service' else [ATVV.upper()], signature='s'),
        'RSSI': dbus.Int16(-60),
    }
    if name:
        props['Name'] = dbus.String(name)
    self.AddObject(path, DEVICE_IFACE, props, [
        ('Connect', '', '', _connect),
        ('Disconnect', '', '', _disconnect),
    ])
    _added(path, DEVICE_IFACE, props)
    if profile == 'no-service':
        return path
    service = path + '/service0040'
    sprops = {'UUID': dbus.String(ATVV), 'Device': dbus.ObjectPath(path), 'Primary': dbus.Boolean(True)}
    self.AddObject(service, SERVICE_IFACE, sprops, [])
    _added(service, SERVICE_IFACE, sprops)
    write_flags = ['write-without-response'] if profile == 'write-without-response' else ['write', 'write-without-response']
    for index, (uuid, flags) in enumerate([(WRITE, write_flags), (AUDIO, ['notify']), (CONTROL, ['read', 'notify'])]):
        char = f'{service}/char{0x41 + index * 3:04x}'
        cprops = {
            'UUID': dbus.String(uuid),
            'Service': dbus.ObjectPath(service),
            'Flags': dbus.Array(flags, signature='s'),
            'Notifying': dbus.Boolean(False),
            'Value': dbus.Array([], signature='y'),
        }
        self.AddObject(char, CHAR_IFACE, cprops, [
            ('StartNotify', '', '', _start_notify),
            ('StopNotify', '', '', _stop_notify),
            ('WriteValue', 'aya{sv}', '', _write_value),
            ('ReadValue', 'a{sv}', 'ay', 'ret = dbus.Array([], signature="y")'),
        ])
        _added(char, CHAR_IFACE, cprops)
    return path


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def Sleep(self, device_path):
    '''The remote stops advertising; connecting it fails until it advertises again.'''
    _asleep.add(device_path)


@dbus.service.method(MOCK_IFACE, in_signature='ss', out_signature='')
def Advertise(self, device_path, member):
    '''The remote wakes and BlueZ sees its advertisement: `member` ("RSSI",
    "ManufacturerData", "ServiceData" or "AdvertisingData") changes as BlueZ reports it.'''
    _asleep.discard(device_path)
    value = {
        'RSSI': dbus.Int16(-47),
        'ManufacturerData': dbus.Dictionary({dbus.UInt16(0x038F): dbus.ByteArray(b'\x01\x02')}, signature='qv'),
        'ServiceData': dbus.Dictionary({ATVV: dbus.ByteArray(b'\x01')}, signature='sv'),
        'AdvertisingData': dbus.Dictionary({dbus.Byte(0xFF): dbus.ByteArray(b'\x8f\x03')}, signature='yv'),
    }[member]
    device = mockobject.objects[device_path]
    device.props[DEVICE_IFACE][member] = value
    device.EmitSignal(dbus.PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as',
                      [DEVICE_IFACE, {member: value}, dbus.Array([], signature='s')])


@dbus.service.method(MOCK_IFACE, in_signature='say', out_signature='')
def Notify(self, char_path, value):
    mockobject.objects[char_path].UpdateProperties(CHAR_IFACE, {'Value': dbus.Array(value, signature='y')})


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def Vanish(self, device_path):
    '''The remote switched off: its link drops, then BlueZ forgets it.'''
    device = mockobject.objects[device_path]
    _disconnect(device)
    gone = sorted([p for p in mockobject.objects if p.startswith(device_path + '/')], reverse=True)
    for path in gone + [device_path]:
        iface = mockobject.objects[path].interface
        self.RemoveObject(path)
        mockobject.objects['/'].EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesRemoved', 'oas',
                                           [dbus.ObjectPath(path), [iface]])
