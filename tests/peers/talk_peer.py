"""The device side of the talk-service messages, with Debian's python3-protobuf: decodes what the
library sends and builds the replies it must parse. The message classes come from the library's own
.proto, compiled by protoc into the folder given first.

  talk_peer.py DIR decode MESSAGE FILE    prints the fields present as JSON
  talk_peer.py DIR field MESSAGE FILE F   prints field F as it stands, nothing added
  talk_peer.py DIR encode MESSAGE JSON    prints the serialised message in hex (required fields may be left out)
"""
import json
import sys


def main():
    sys.path.insert(0, sys.argv[1])
    import jx_ttsprotocol_pb2 as tts

    mode, name = sys.argv[2], sys.argv[3]
    cls = getattr(tts, name)
    if mode == "decode":
        with open(sys.argv[4], "rb") as f:
            data = f.read()
        msg = cls()
        msg.ParseFromString(data)
        out = {field.name: value for field, value in msg.ListFields()}
        out["_initialized"] = msg.IsInitialized()
        print(json.dumps(out, sort_keys=True))
    elif mode == "field":
        with open(sys.argv[4], "rb") as f:
            data = f.read()
        msg = cls()
        msg.ParseFromString(data)
        sys.stdout.buffer.write(str(getattr(msg, sys.argv[5])).encode("utf-8"))
    elif mode == "encode":
        msg = cls()
        for key, value in json.loads(sys.argv[4]).items():
            setattr(msg, key, value)
        print(msg.SerializePartialToString().hex())
    else:
        raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    main()
