"""Encodes numbers with the protobuf runtime, as an independent check of the
wire varints: reads lines "u <n>" (uint64), "w <n>" (uint32) or "s <n>"
(sint64, zigzag) and prints the hex of each number's varint."""
import sys

from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

fdp = descriptor_pb2.FileDescriptorProto(name="oracle.proto", package="oracle", syntax="proto3")
msg = fdp.message_type.add(name="N")
T = descriptor_pb2.FieldDescriptorProto
for name, number, ftype in (("u", 1, T.TYPE_UINT64), ("w", 2, T.TYPE_UINT32), ("s", 3, T.TYPE_SINT64)):
    msg.field.add(name=name, number=number, type=ftype, label=T.LABEL_OPTIONAL)
pool = descriptor_pool.DescriptorPool()
pool.Add(fdp)
desc = pool.FindMessageTypeByName("oracle.N")
try:
    cls = message_factory.GetMessageClass(desc)
except AttributeError:
    cls = message_factory.MessageFactory(pool).GetPrototype(desc)

for line in sys.stdin:
    kind, number = line.split()
    m = cls()
    # proto3 omits zero fields, so zero is written by hand (it is one 00 byte).
    if int(number) == 0:
        print("00")
        continue
    setattr(m, kind, int(number))
    data = m.SerializeToString()
    print(data[1:].hex().upper())  # drop the one-byte field tag
