-- devcmd.lua: a Wireshark/tshark dissector for the devcmd command protocol on
-- UDP: command frames, relay envelopes (VCID 0x3001) and firmware chunks.
-- The bytes are described in docs/wire-format.md; this decoder is written from
-- that page, independent of the library's and the simulator's code.
--
-- Load it for one run:    tshark -X lua_script:devcmd.lua -r capture.pcap
-- or for good:            copy it into the personal Lua plugin folder
--                         (tshark -G folders shows "Personal Lua Plugins").
--
-- Preferences (Edit > Preferences > Protocols > DEVCMD, or tshark -o):
--   devcmd.udp_port    the device's UDP port (default 50100, the simulator's)
--   devcmd.fw_decode   decode firmware chunks at all (default on)
--   devcmd.fw_classes  VCID classes whose commands are firmware chunks, e.g.
--                      "0xCD40,0x6030"; empty (the default) means any command
--                      whose body is exactly 1032 or 1040 bytes
-- "Decode As... UDP port" works for traffic on other ports.
--
-- Requests and responses share one layout, so the direction tells them apart:
-- a datagram sent to the device port is a request, one sent from it is a
-- response. The device port is the UDP port through which this dissector was
-- chosen (the preference, or the port given to Decode As). When both ends use
-- that port, the end that sent the first datagram of the conversation is the
-- host and its datagrams are requests.
--
-- Written for the Lua 5.1 to 5.4 that Wireshark builds embed: no native
-- bitwise operators, the bit32 or bit library instead.

local proto = Proto("devcmd", "Device Command Protocol")

local DEFAULT_PORT = 50100
local HEADER_LEN = 30
local MIN_BODY, MAX_BODY = 4, 1440
local RELAY_VCID = 0x3001
local RELAY_HEAD = 20 -- envelope bytes before the carried frame, and response bytes before it
local CHUNK_DATA = 1024
local MARKER = "aaaaaaaaaaaaaaab"
local MAX_DEPTH = 3 -- envelopes inside envelopes decoded; deeper nesting is only reported

local bitlib = bit32 or bit
if bitlib == nil then
    -- A Lua 5.3+ build without either library: its native operators, compiled
    -- from text so that older Lua versions can still parse this file.
    bitlib = load([[return {
        band = function(a, b) return a & b end,
        bxor = function(a, b) return a ~ b end,
        rshift = function(a, n) return (a & 0xFFFFFFFF) >> n end,
    }]])()
end
local band, bxor, rshift = bitlib.band, bitlib.bxor, bitlib.rshift

-- The bit library of some builds returns signed 32-bit numbers.
local function u32(x)
    if x < 0 then return x + 4294967296 end
    return x
end

---------------------------------------------------------------------------
-- Fields

local dir_names = {[0] = "Request", [1] = "Response"}
local status_names = {[0x00] = "OK"}
local relay_status_names = {[0x00] = "remote response follows", [0x12] = "send again"}
local chunk_type_names = {
    [0] = "type 0 (8-byte header, 16-bit more flag)",
    [1] = "type 1 (16-byte header, 16-bit more flag)",
    [2] = "type 2 (16-byte header, more and trailer flags)",
    [3] = "type 3 (8-byte header, laid out as type 0)",
    [4] = "type 4 (8-byte header, more and trailer flags)",
}

local f = {
    direction = ProtoField.uint8("devcmd.direction", "Direction", base.DEC, dir_names),
    response = ProtoField.bool("devcmd.response", "Is response"),
    leadin = ProtoField.uint16("devcmd.leadin", "Lead-in", base.HEX),
    marker = ProtoField.bytes("devcmd.marker", "Frame marker"),
    fixed1 = ProtoField.uint16("devcmd.fixed1", "Fixed bytes (03 00)", base.HEX),
    dbl = ProtoField.uint16("devcmd.dbl", "Data Body Length", base.DEC),
    fixed2 = ProtoField.uint32("devcmd.fixed2", "Fixed bytes (01 f0 00 00)", base.HEX),
    inner_len = ProtoField.uint32("devcmd.inner_len", "Inner length", base.DEC),
    access_id = ProtoField.uint32("devcmd.access_id", "Access ID", base.HEX),
    vcid = ProtoField.uint16("devcmd.vcid", "VCID", base.HEX),
    fixed3 = ProtoField.uint16("devcmd.fixed3", "Fixed bytes (00 00)", base.HEX),
    body_len = ProtoField.uint16("devcmd.body_len", "Body length", base.DEC),
    body = ProtoField.bytes("devcmd.body", "Body"),
    status = ProtoField.uint8("devcmd.status", "Status", base.HEX, status_names),
    trailing = ProtoField.bytes("devcmd.trailing", "Bytes after the frame"),

    relay_zero1 = ProtoField.bytes("devcmd.relay.zero1", "Zero bytes"),
    relay_addr = ProtoField.bytes("devcmd.relay.addr", "Remote address"),
    relay_zero2 = ProtoField.bytes("devcmd.relay.zero2", "Zero bytes"),
    relay_len = ProtoField.uint32("devcmd.relay.len", "Carried length", base.DEC),
    relay_status = ProtoField.uint8("devcmd.relay.status", "Remote status", base.HEX, relay_status_names),
    relay_reserved = ProtoField.bytes("devcmd.relay.reserved", "Reserved"),
    relay_frame = ProtoField.bytes("devcmd.relay.frame", "Carried frame"),

    fw_type = ProtoField.uint8("devcmd.fw.type", "Header type", base.DEC, chunk_type_names),
    fw_kind = ProtoField.string("devcmd.fw.kind", "Chunk kind"),
    fw_seq = ProtoField.uint16("devcmd.fw.seq", "SeqNum", base.DEC),
    fw_more = ProtoField.uint16("devcmd.fw.more", "More flag", base.DEC),
    fw_trailer = ProtoField.uint8("devcmd.fw.trailer", "Trailer flag", base.DEC),
    fw_length = ProtoField.uint32("devcmd.fw.length", "Length", base.DEC),
    fw_segment = ProtoField.int32("devcmd.fw.segment", "Segment number", base.DEC),
    fw_crc = ProtoField.uint32("devcmd.fw.crc", "CRC", base.HEX),
    fw_crc_status = ProtoField.string("devcmd.fw.crc_status", "CRC check"),
    fw_crc_calc = ProtoField.uint32("devcmd.fw.crc_calc", "Computed segment CRC", base.HEX),
    fw_data = ProtoField.bytes("devcmd.fw.data", "Data"),
    fw_fill = ProtoField.bytes("devcmd.fw.fill", "Fill"),
}
proto.fields = {}
for _, field in pairs(f) do table.insert(proto.fields, field) end

local e = {
    bad_marker = ProtoExpert.new("devcmd.bad_marker", "Bad frame marker", expert.group.MALFORMED,
                                 expert.severity.WARN),
    bad_length = ProtoExpert.new("devcmd.bad_length", "Inconsistent length", expert.group.MALFORMED,
                                 expert.severity.WARN),
    short_frame = ProtoExpert.new("devcmd.short_frame", "Frame shorter than its header",
                                  expert.group.MALFORMED, expert.severity.ERROR),
    bad_flag = ProtoExpert.new("devcmd.bad_flag", "Unexpected chunk flag", expert.group.PROTOCOL,
                               expert.severity.WARN),
    bad_crc = ProtoExpert.new("devcmd.bad_crc", "Segment CRC mismatch", expert.group.CHECKSUM,
                              expert.severity.WARN),
    bad_fill = ProtoExpert.new("devcmd.bad_fill", "Unexpected fill bytes", expert.group.PROTOCOL,
                               expert.severity.NOTE),
    relay_status = ProtoExpert.new("devcmd.relay_status", "Relay status not OK", expert.group.RESPONSE_CODE,
                                   expert.severity.NOTE),
    too_deep = ProtoExpert.new("devcmd.too_deep", "Relay envelopes nested too deeply",
                               expert.group.MALFORMED, expert.severity.WARN),
}
proto.experts = {}
for _, ex in pairs(e) do table.insert(proto.experts, ex) end

proto.prefs.udp_port = Pref.uint("UDP port", DEFAULT_PORT,
    "UDP port of the device; datagrams to it are requests, datagrams from it responses")
proto.prefs.fw_decode = Pref.bool("Decode firmware chunks", true,
    "Decode command bodies of exactly 1032 or 1040 bytes as firmware chunks")
proto.prefs.fw_classes = Pref.string("Firmware VCID classes", "",
    "Comma-separated VCID classes (VCID AND 0xFFF0, e.g. 0xCD40,0x6030) whose commands are firmware " ..
    "chunks; empty: any command whose body is 1032 or 1040 bytes")

---------------------------------------------------------------------------
-- State kept over a capture. Everything is filled on the first, sequential
-- pass and looked up by frame number afterwards, so that a later re-dissection
-- (a click in the GUI, tshark's second pass) shows the same answers.

local host_of_conv = {} -- conversation key -> "addr:port" of its host end (equal ports only)
local chunk_streams = {} -- stream key -> state of the chunk stream
local chunk_results = {} -- frame number .. "/" .. depth -> inferred chunk facts
local fw_class_set = nil -- nil: any class

local function parse_classes(text)
    local set, any = {}, false
    for item in string.gmatch(text or "", "[^,%s]+") do
        local v = tonumber(item)
        if v then
            set[band(v, 0xFFF0)] = true
            any = true
        end
    end
    if any then return set end
    return nil
end

function proto.init()
    host_of_conv = {}
    chunk_streams = {}
    chunk_results = {}
    fw_class_set = parse_classes(proto.prefs.fw_classes)
end

---------------------------------------------------------------------------
-- CRC-32 (reflected 0xEDB88320), computed incrementally over a segment.

local crc_table = {}
for i = 0, 255 do
    local c = i
    for _ = 1, 8 do
        if band(c, 1) ~= 0 then
            c = bxor(rshift(c, 1), 0xEDB88320)
        else
            c = rshift(c, 1)
        end
    end
    crc_table[i] = c
end

-- `crc` is the running register (before the final inversion).
local function crc_update(crc, s)
    for i = 1, #s do
        crc = bxor(crc_table[band(bxor(crc, string.byte(s, i)), 0xFF)], rshift(crc, 8))
    end
    return crc
end

local CRC_INIT = 0xFFFFFFFF
local function crc_final(crc) return u32(bxor(crc, 0xFFFFFFFF)) end

---------------------------------------------------------------------------
-- Direction

local function is_request(pinfo)
    local device_port = pinfo.match_uint
    if device_port == nil or device_port == 0 then device_port = proto.prefs.udp_port end
    local to_dev = pinfo.dst_port == device_port
    local from_dev = pinfo.src_port == device_port
    if to_dev and not from_dev then return true end
    if from_dev and not to_dev then return false end
    -- Both ends (or neither) use the device port: the first sender of the
    -- conversation is taken as the host.
    local a = tostring(pinfo.src) .. ":" .. pinfo.src_port
    local b = tostring(pinfo.dst) .. ":" .. pinfo.dst_port
    local key = (a < b) and (a .. "|" .. b) or (b .. "|" .. a)
    if host_of_conv[key] == nil then host_of_conv[key] = a end
    return host_of_conv[key] == a
end

---------------------------------------------------------------------------
-- Firmware chunks

local function is_chunk(vcid, body_len)
    if not proto.prefs.fw_decode then return false end
    if body_len ~= 8 + CHUNK_DATA and body_len ~= 16 + CHUNK_DATA then return false end
    if vcid == RELAY_VCID then return false end
    if fw_class_set == nil then return true end
    return fw_class_set[band(vcid, 0xFFF0)] == true
end

-- Which header type a chunk has. The header length (from the body length)
-- and the VCID class narrow it down to two types whose headers are the same
-- bytes for every chunk but the trailer chunk: 8-byte headers are type 4 in
-- class 0xCD40 with a trailer and type 0 without one (type 3 in 0xCD10);
-- 16-byte headers are type 2 with a trailer and type 1 without one (always
-- type 1 in class 0xCD40, which carries its trailers in type 4). So a stream
-- is taken to use the trailer type from its trailer chunk (trailer flag 1,
-- byte 3 of the header) until the next segment begins.
local function infer_type(class, hdr_len, flag_byte, stream_has_trailer)
    local trailer = flag_byte ~= 0 or stream_has_trailer
    if hdr_len == 8 then
        if class == 0xCD40 then return trailer and 4 or 0 end
        if class == 0xCD10 then return 3 end
        return 0
    end
    if class == 0xCD40 then return 1 end
    return trailer and 2 or 1
end

-- Runs once per chunk on the first pass: infers the header type with the
-- stream's history and checks the segment CRC at the last chunk.
local function track_chunk(stream_key, class, tvb, off, hdr_len)
    local st = chunk_streams[stream_key]
    if st == nil then
        st = {trailer = false, last_hdr = nil, last_trailer = false, crc = CRC_INIT, next_seq = 0, crc_ok = false}
        chunk_streams[stream_key] = st
    end
    local hdr = tvb:raw(off, hdr_len)
    local seq = tvb(off, 2):le_uint()
    local flag_byte = tvb(off + 3, 1):uint()
    local res = {}

    if hdr == st.last_hdr and st.last_result ~= nil then
        -- A resend of the previous chunk (the device did not answer in time).
        res.type = st.last_result.type
        res.crc_status = st.last_result.crc_status
        res.crc_calc = st.last_result.crc_calc
        res.resend = true
        return res
    end

    local trailer_chunk = false
    if flag_byte == 1 and (hdr_len == 16 and class ~= 0xCD40 or hdr_len == 8 and class == 0xCD40) then
        trailer_chunk = true
        st.trailer = true
        st.crc, st.next_seq, st.crc_ok = CRC_INIT, 0, true
    elseif seq == 0 then
        -- The first data chunk of a segment: after a trailer chunk it belongs
        -- to the trailer's segment; otherwise a segment without trailer begins.
        if not st.last_trailer then st.trailer = false end
        st.crc, st.next_seq, st.crc_ok = CRC_INIT, 0, true
    end
    res.type = infer_type(class, hdr_len, flag_byte, st.trailer)

    if not trailer_chunk then
        local more
        if res.type == 2 or res.type == 4 then
            more = tvb(off + 2, 1):uint()
        else
            more = tvb(off + 2, 2):le_uint()
        end
        local len = tvb(off + 4, 4):le_uint()
        if seq == st.next_seq and st.crc_ok then
            -- Only 16-byte headers carry a CRC worth computing.
            if hdr_len == 16 then
                st.crc = crc_update(st.crc, tvb:raw(off + hdr_len, math.min(len, CHUNK_DATA)))
            end
            st.next_seq = seq + 1
        else
            st.crc_ok = false -- a chunk is missing from the capture
        end
        if more == 0 and hdr_len == 16 then
            if st.crc_ok then
                res.crc_calc = crc_final(st.crc)
                res.crc_status = (res.crc_calc == tvb(off + 12, 4):le_uint()) and "good" or "bad"
            else
                res.crc_status = "unverified"
            end
        end
    end
    st.last_hdr = hdr
    st.last_trailer = trailer_chunk
    st.last_result = res
    return res
end

local function all_bytes_are(tvb, off, len, value)
    local s = tvb:raw(off, len)
    local want = string.char(value)
    return s == string.rep(want, len)
end

local function dissect_chunk(tvb, pinfo, tree, off, body_len, vcid, stream_key, depth)
    local hdr_len = body_len - CHUNK_DATA
    local class = band(vcid, 0xFFF0)
    local rkey = pinfo.number .. "/" .. depth
    local res = chunk_results[rkey]
    if res == nil then
        if pinfo.visited then
            -- Not seen on the first pass (a filtered re-dissection): infer
            -- from this chunk alone.
            res = {type = infer_type(class, hdr_len, tvb(off + 3, 1):uint(), false)}
        else
            res = track_chunk(stream_key, class, tvb, off, hdr_len)
            chunk_results[rkey] = res
        end
    end
    local t = res.type
    local sub = tree:add(tvb(off, body_len), "Firmware chunk")
    sub:add(f.fw_type, t):set_generated()

    local seq = tvb(off, 2):le_uint()
    sub:add_le(f.fw_seq, tvb(off, 2))
    local more, trailer
    if t == 2 or t == 4 then
        more = tvb(off + 2, 1):uint()
        trailer = tvb(off + 3, 1):uint()
        sub:add(f.fw_more, tvb(off + 2, 1), more)
        sub:add(f.fw_trailer, tvb(off + 3, 1), trailer)
    else
        more = tvb(off + 2, 2):le_uint()
        trailer = 0
        sub:add(f.fw_more, tvb(off + 2, 2), more)
    end
    local len_item = sub:add_le(f.fw_length, tvb(off + 4, 4))
    local len = tvb(off + 4, 4):le_uint()
    local crc
    if hdr_len == 16 then
        sub:add_le(f.fw_segment, tvb(off + 8, 4))
        crc = tvb(off + 12, 4):le_uint()
        local crc_item = sub:add_le(f.fw_crc, tvb(off + 12, 4))
        if res.crc_status then
            crc_item:add(f.fw_crc_status, res.crc_status):set_generated()
            if res.crc_calc then crc_item:add(f.fw_crc_calc, res.crc_calc):set_generated() end
            if res.crc_status == "bad" then
                crc_item:add_proto_expert_info(e.bad_crc, string.format(
                    "Segment CRC 0x%08x in the last chunk but 0x%08x computed over the captured segment",
                    crc, res.crc_calc))
            end
        end
    end

    local kind
    if trailer == 1 then
        kind = "trailer"
    elseif more == 0 then
        kind = "last"
    else
        kind = "data"
    end
    if res.resend then kind = kind .. " (resent)" end
    sub:add(f.fw_kind, kind):set_generated()

    if more > 1 then
        sub:add_proto_expert_info(e.bad_flag, string.format("More flag %d (0 or 1 expected)", more))
    end
    if trailer > 1 then
        sub:add_proto_expert_info(e.bad_flag, string.format("Trailer flag %d (0 or 1 expected)", trailer))
    end
    if trailer == 1 and more ~= 0 then
        sub:add_proto_expert_info(e.bad_flag, "Trailer chunk with the more flag set")
    end
    if len == 0 or len > CHUNK_DATA then
        len_item:add_proto_expert_info(e.bad_length, string.format("Chunk length %d (1 to 1024 expected)", len))
    elseif more == 1 and len ~= CHUNK_DATA then
        len_item:add_proto_expert_info(e.bad_length,
            string.format("Chunk length %d in a chunk with more to follow (1024 expected)", len))
    end

    local data_len = math.min(len, CHUNK_DATA)
    if data_len > 0 then sub:add(f.fw_data, tvb(off + hdr_len, data_len)) end
    local fill_len = CHUNK_DATA - data_len
    if fill_len > 0 then
        local fill_item = sub:add(f.fw_fill, tvb(off + hdr_len + data_len, fill_len))
        -- The trailer chunk is filled with 0x00, the last chunk of a segment with 0xFF.
        local want = (trailer == 1) and 0x00 or 0xFF
        if not all_bytes_are(tvb, off + hdr_len + data_len, fill_len, want) then
            fill_item:add_proto_expert_info(e.bad_fill, string.format("Fill bytes are not all 0x%02X", want))
        end
    end

    local info = string.format(" chunk type %d %s seq=%d len=%d", t, kind, seq, len)
    if hdr_len == 16 then info = info .. string.format(" seg=%d", tvb(off + 8, 4):le_int()) end
    return info
end

---------------------------------------------------------------------------
-- Frames

local dissect_frame -- forward

-- A relay request's envelope: the inner command frame without its lead-in.
local function dissect_relay_request(tvb, pinfo, tree, off, body_len, stream_key, depth)
    local sub = tree:add(tvb(off, body_len), "Relay envelope")
    if body_len < RELAY_HEAD then
        sub:add_proto_expert_info(e.bad_length,
            string.format("Relay envelope of %d bytes (at least 20 expected)", body_len))
        return " relay (short envelope)"
    end
    sub:add(f.relay_zero1, tvb(off, 4))
    sub:add(f.relay_addr, tvb(off + 4, 8))
    sub:add(f.relay_zero2, tvb(off + 12, 4))
    local n = tvb(off + 16, 4):le_uint()
    local n_item = sub:add_le(f.relay_len, tvb(off + 16, 4))
    local carried = body_len - RELAY_HEAD
    if n ~= carried then
        n_item:add_proto_expert_info(e.bad_length,
            string.format("Carried length %d but %d bytes follow", n, carried))
    end
    local addr = tostring(tvb(off + 4, 8):bytes())
    local info = " relay to " .. addr
    if carried > 0 then
        local take = math.min(n, carried)
        local ftree = sub:add(f.relay_frame, tvb(off + RELAY_HEAD, take))
        local inner = dissect_frame(tvb(off + RELAY_HEAD, take):tvb(), pinfo, ftree, true, true,
                                    stream_key .. "/" .. addr, depth + 1)
        ftree:set_text(string.format("Carried frame (%d bytes):%s", take, inner))
        info = info .. ":" .. inner
    end
    return info
end

-- A relay response: the remote status, 19 unread bytes, then the remote
-- device's response frame without its lead-in.
local function dissect_relay_response(tvb, pinfo, tree, off, body_len, stream_key, depth)
    local sub = tree:add(tvb(off, body_len), "Relay response")
    local status = tvb(off, 1):uint()
    local st_item = sub:add(f.relay_status, tvb(off, 1))
    local info = string.format(" remote status=0x%02x", status)
    if status ~= 0 then
        st_item:add_proto_expert_info(e.relay_status, string.format("Remote status 0x%02x", status))
    end
    if body_len < RELAY_HEAD then
        if status == 0 then
            sub:add_proto_expert_info(e.bad_length,
                string.format("Relay response of %d bytes carries no frame (at least 20 expected)", body_len))
        end
        if body_len > 1 then sub:add(f.relay_reserved, tvb(off + 1, body_len - 1)) end
        return info
    end
    sub:add(f.relay_reserved, tvb(off + 1, RELAY_HEAD - 1))
    local carried = body_len - RELAY_HEAD
    if carried > 0 then
        local ftree = sub:add(f.relay_frame, tvb(off + RELAY_HEAD, carried))
        local inner = dissect_frame(tvb(off + RELAY_HEAD, carried):tvb(), pinfo, ftree, false, true, stream_key,
                                    depth + 1)
        ftree:set_text(string.format("Carried frame (%d bytes):%s", carried, inner))
        info = info .. ":" .. inner
    elseif status == 0 then
        sub:add_proto_expert_info(e.bad_length, "Relay response with status 0 carries no frame")
    end
    return info
end

-- Dissects one frame held by `tvb` from offset 0. A carried frame (inside a
-- relay envelope or response) lacks the two lead-in bytes, so its header
-- fields sit two bytes earlier. Returns the text for the Info column.
dissect_frame = function(tvb, pinfo, tree, request, carried, stream_key, depth)
    local shift = carried and -2 or 0
    local avail = tvb:len()
    local frame_len = avail - shift -- as if the lead-in were there

    tree:add(f.direction, request and 0 or 1):set_generated()
    tree:add(f.response, not request):set_generated()
    if depth > MAX_DEPTH then
        tree:add_proto_expert_info(e.too_deep)
        return " (nested too deeply)"
    end
    if frame_len < HEADER_LEN then
        tree:add_proto_expert_info(e.short_frame,
            string.format("Frame of %d bytes is shorter than the 30-byte header", frame_len))
        return " (short frame)"
    end

    if not carried then tree:add(f.leadin, tvb(0, 2)) end
    local marker_item = tree:add(f.marker, tvb(2 + shift, 8))
    local marker = tostring(tvb(2 + shift, 8):bytes()):lower()
    if marker ~= MARKER then
        marker_item:add_proto_expert_info(e.bad_marker,
            "Frame marker " .. marker .. " (aaaaaaaaaaaaaaab expected)")
    end
    tree:add(f.fixed1, tvb(10 + shift, 2))
    local dbl = tvb(12 + shift, 2):le_uint()
    local dbl_item = tree:add_le(f.dbl, tvb(12 + shift, 2))
    tree:add(f.fixed2, tvb(14 + shift, 4))
    local inner = tvb(18 + shift, 4):le_uint()
    local inner_item = tree:add_le(f.inner_len, tvb(18 + shift, 4))
    tree:add(f.access_id, tvb(22 + shift, 4))
    local vcid = tvb(26 + shift, 2):le_uint()
    tree:add_le(f.vcid, tvb(26 + shift, 2))
    tree:add(f.fixed3, tvb(28 + shift, 2))

    -- The Data Body Length counts from offset 14 to the end of the frame; the
    -- receiver takes the body from it, so it is also what this shows.
    local received_body = frame_len - HEADER_LEN
    local body_len = received_body
    if dbl ~= frame_len - 14 then
        dbl_item:add_proto_expert_info(e.bad_length, string.format(
            "Data Body Length %d but %d bytes follow offset 14", dbl, frame_len - 14))
        if dbl >= 16 and dbl - 16 < received_body then body_len = dbl - 16 end
    end
    if inner ~= dbl - 8 then
        inner_item:add_proto_expert_info(e.bad_length,
            string.format("Inner length %d (Data Body Length - 8 is %d)", inner, dbl - 8))
    end
    local bl_item = tree:add(f.body_len, body_len):set_generated()
    if body_len < MIN_BODY or body_len > MAX_BODY then
        bl_item:add_proto_expert_info(e.bad_length,
            string.format("Body of %d bytes (4 to 1440 expected)", body_len))
    end

    local off = HEADER_LEN + shift
    local info = string.format(" %s VCID=0x%04x", request and "Request" or "Response", vcid)
    if body_len > 0 then
        tree:add(f.body, tvb(off, body_len))
        if not request then
            local status = tvb(off, 1):uint()
            tree:add(f.status, tvb(off, 1))
            info = info .. string.format(" status=0x%02x", status)
        end
        local key = stream_key .. "/" .. vcid
        if vcid == RELAY_VCID then
            if request then
                info = info .. dissect_relay_request(tvb, pinfo, tree, off, body_len, key, depth)
            else
                info = info .. dissect_relay_response(tvb, pinfo, tree, off, body_len, key, depth)
            end
        elseif request and is_chunk(vcid, body_len) then
            info = info .. dissect_chunk(tvb, pinfo, tree, off, body_len, vcid, key, depth)
        else
            info = info .. string.format(" len=%d", body_len)
        end
    end
    if body_len < received_body then
        tree:add(f.trailing, tvb(off + body_len, received_body - body_len))
    end
    return info
end

function proto.dissector(tvb, pinfo, tree)
    pinfo.cols.protocol = "DEVCMD"
    local request = is_request(pinfo)
    local sub = tree:add(proto, tvb())
    -- A chunk stream is keyed by host address, device address and port
    -- (and below by VCID and relay address), not by the host's port: the
    -- library opens a new socket, with a new port, for every chunk.
    local stream_key
    if request then
        stream_key = tostring(pinfo.src) .. ">" .. tostring(pinfo.dst) .. ":" .. pinfo.dst_port
    else
        stream_key = tostring(pinfo.dst) .. ">" .. tostring(pinfo.src) .. ":" .. pinfo.src_port
    end
    local info = dissect_frame(tvb, pinfo, sub, request, false, stream_key, 0)
    pinfo.cols.info = info:sub(2)
    sub:append_text(", " .. info:sub(2))
    return tvb:len()
end

---------------------------------------------------------------------------
-- Registration

local udp_table = DissectorTable.get("udp.port")
local registered_port = DEFAULT_PORT
udp_table:add(registered_port, proto)
udp_table:add_for_decode_as(proto)

function proto.prefs_changed()
    fw_class_set = parse_classes(proto.prefs.fw_classes)
    if proto.prefs.udp_port ~= registered_port then
        if registered_port ~= 0 then udp_table:remove(registered_port, proto) end
        registered_port = proto.prefs.udp_port
        if registered_port ~= 0 then udp_table:add(registered_port, proto) end
    end
end
