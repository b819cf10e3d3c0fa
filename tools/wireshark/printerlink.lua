-- Wireshark dissector for the printer link's captures (pcapng, link type LINKTYPE_USER0 = 147,
-- one block per link packet or run of garbage bytes, direction in epb_flags as seen from the PC).
--
-- Install: copy to ~/.local/lib/wireshark/plugins/ (or the folder Help > About > Folders names),
-- or load it for one run: tshark -X lua_script:printerlink.lua -r capture.pcapng
--
-- A packet's first byte tells its kind: 0x06/0x86 ACK (bit 7: the sequence bit acknowledged),
-- 0x16 SYN, 0xE0 (more packets follow) and 0xF0 the long form (length byte, payload,
-- checksum byte), 0xE1-0xEF long form too, 0xF1-0xFF the short form (the low four bits are the
-- payload length). The payload starts with the type byte (bits 15-8 of the message type); bits
-- 0-6 of the last byte are the low seven bits of the 8-bit sum of every byte before it, bit 7
-- is the sequence bit.

local proto = Proto("printerlink", "Printer link")

local kinds = { data = "data", ack = "ACK", syn = "SYN", garbage = "garbage", none = "never crossed" }

local f = {
    direction = ProtoField.string("printerlink.direction", "Direction"),
    kind = ProtoField.string("printerlink.kind", "Kind"),
    header = ProtoField.uint8("printerlink.header", "Header", base.HEX),
    more = ProtoField.bool("printerlink.more", "More packets follow"),
    length = ProtoField.uint8("printerlink.length", "Payload length", base.DEC),
    typebyte = ProtoField.uint8("printerlink.type_byte", "Type byte", base.HEX),
    msgtype = ProtoField.uint16("printerlink.type", "Message type", base.HEX_DEC),
    data = ProtoField.bytes("printerlink.data", "Data"),
    checksum = ProtoField.uint8("printerlink.checksum", "Checksum", base.HEX, nil, 0x7F),
    checksum_status = ProtoField.string("printerlink.checksum.status", "Checksum status"),
    seq = ProtoField.uint8("printerlink.seq", "Sequence bit", base.DEC),
    ack_seq = ProtoField.uint8("printerlink.ack.seq", "Sequence bit acknowledged", base.DEC),
    syn = ProtoField.bytes("printerlink.syn", "SYN bytes"),
    garbage = ProtoField.bytes("printerlink.garbage", "Garbage"),
}
proto.fields = { f.direction, f.kind, f.header, f.more, f.length, f.typebyte, f.msgtype, f.data, f.checksum,
                 f.checksum_status, f.seq, f.ack_seq, f.syn, f.garbage }

local e_checksum = ProtoExpert.new("printerlink.checksum.bad", "Wrong checksum", expert.group.CHECKSUM,
                                   expert.severity.ERROR)
local e_length = ProtoExpert.new("printerlink.length.bad", "Length byte does not match the packet",
                                 expert.group.MALFORMED, expert.severity.ERROR)
local e_none = ProtoExpert.new("printerlink.not_crossed", "Never crossed the line", expert.group.SEQUENCE,
                               expert.severity.WARN)
proto.experts = { e_checksum, e_length, e_none }

local function direction_of(pinfo)
    -- epb_flags inbound (printer to PC) and outbound (PC to printer).
    if pinfo.p2p_dir == 0 then return "PC\226\134\146printer" end
    if pinfo.p2p_dir == 1 then return "printer\226\134\146PC" end
    return "?"
end

function proto.dissector(tvb, pinfo, tree)
    pinfo.cols.protocol = "PrinterLink"
    local direction = direction_of(pinfo)
    local root = tree:add(proto, tvb(), "Printer link")
    root:add(f.direction, direction)
    local n = tvb:len()
    if n == 0 then
        root:add(f.kind, kinds.none)
        root:add_proto_expert_info(e_none)
        pinfo.cols.info = direction .. " never crossed"
        return 0
    end
    local b = tvb(0, 1):uint()
    if (b == 0x06 or b == 0x86) and n == 1 then
        root:add(f.kind, kinds.ack)
        root:add(f.ack_seq, tvb(0, 1), b >= 0x80 and 1 or 0)
        pinfo.cols.info = string.format("%s ACK (0x%x)", direction, b)
        return n
    end
    if b == 0x16 then
        root:add(f.kind, kinds.syn)
        root:add(f.syn, tvb())
        pinfo.cols.info = direction .. " SYN"
        return n
    end
    if b < 0xE0 then
        root:add(f.kind, kinds.garbage)
        root:add(f.garbage, tvb())
        pinfo.cols.info = string.format("%s %d bytes of garbage", direction, n)
        return n
    end
    local long = (b >= 0xE0 and b <= 0xEF) or b == 0xF0
    local overhead = long and 3 or 2
    root:add(f.kind, kinds.data)
    root:add(f.header, tvb(0, 1))
    root:add(f.more, tvb(0, 1), b == 0xE0)
    local msglen
    if long then
        if n < 2 then
            root:add_proto_expert_info(e_length)
            return n
        end
        msglen = tvb(1, 1):uint()
        root:add(f.length, tvb(1, 1))
    else
        msglen = b % 16
        root:add(f.length, tvb(0, 1), msglen)
    end
    local maxlen = long and 255 or 15
    if msglen == 0 or msglen > maxlen or msglen ~= n - overhead then
        root:add_proto_expert_info(e_length)
    end
    local payload = math.min(msglen, math.max(n - overhead, 0))
    local at = overhead - 1
    local text = ""
    if payload >= 1 then
        root:add(f.typebyte, tvb(at, 1))
        if payload >= 2 then
            local t = tvb(at, 2):uint()
            root:add(f.msgtype, tvb(at, 2))
            root:add(f.data, tvb(at + 1, payload - 1))
            text = string.format(" type 0x%04x, %d data bytes", t, payload - 1)
        end
    end
    if n >= at + payload + 1 and at + payload < n then
        local last = tvb(at + payload, 1)
        local sum = 0
        for i = 0, at + payload - 1 do sum = (sum + tvb(i, 1):uint()) % 256 end
        local c = last:uint()
        local item = root:add(f.checksum, last)
        root:add(f.seq, last, c >= 0x80 and 1 or 0)
        if (c % 128) == (sum % 128) then
            root:add(f.checksum_status, "good")
        else
            root:add(f.checksum_status, "bad")
            item:add_proto_expert_info(e_checksum, string.format("Wrong checksum: 0x%02x, the sum gives 0x%02x",
                                                                c % 128, sum % 128))
        end
    end
    pinfo.cols.info = string.format("%s %s%s", direction, b == 0xE0 and "STX_M" or "STX", text)
    return n
end

local encaps = wtap_encaps or wtap
DissectorTable.get("wtap_encap"):add(encaps.USER0, proto)
