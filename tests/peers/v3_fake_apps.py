"""Boot applications, retain data, information records, renaming, settings (service group 6) and
the echo of the V3 controller fake, written from the service descriptions.

Group 2: 38 reload boot applications (tag 0x81 { 0x10 name } or an empty body: all registered),
39 register a boot application (0x81 { 0x10 name }), 41 application information (reply 0x87 { 1, 2,
3 u32, 4, 5, 6, 9 code GUID + DataGUID }), 49 project information (reply 0x88 { 1, 7, 2, 4, 5 }),
54 retain save (0x81 { 0x11 application session } or 0x14 u16 backup step; 0x13 file name),
55 retain restore (0x81 { 0x11 session } or 0x70 application name; 0x13 file name); the retain
replies carry 0x13 (the file name used) and tag 1.
Group 1: 5 echo (0x51 u32 data length, 0x52 u32 wanted reply length, 0x53 data; reply 0x52, 0x53,
tag 1), 9 rename (0x58 UTF-16 in the controller's byte order, terminated, zero fill).
Group 6: 4 set a string (0x81 { 0x10 section, 0x11 key, 0x13 value }), 5 remove a key
(0x81 { 0x10 section, 0x11 key }); tag 1 answers 0, or 16 for a key that is not there.

Reloading makes every registered name an application (stopped) unless it is one already.

Scenario keys (under "info", all optional): boot_result, reload_result, retain_result,
retain_error (0xFF7F of the retain replies), retain_file (name answered; default "<app>.ret", or
"Backup<step>.ret"), prj ({"tag": text}), prj_error (0xFF7F inside 0x88), prj_top_error,
app_info ({"tag": text}), app_value, app_no_guids, app_info_error, app_info_top_error (an unknown
application gets 0x87 { 0xFF7F 0x500 }), rename ("settings": the device has no rename service),
rename_result, settings ({"section": {"key": value}}), remove_result, set_result, echo_room (at
most this many reply data bytes), echo_result, echo_error, echo_extra (bytes added to the reply data), echo_unasked (data
bytes answered to an echo without tags).

Every request of these services is recorded in order in "events".
"""
import struct

TAG_ERROR = 0xFF7F
TOP = None

# (group, service, parent, tag) of contents starting 2 past a multiple of 4, and of strings.
OFFSET2 = {(2, s, 0x81, 0x10) for s in (38, 39, 41, 49)} | {(2, s, TOP, 0x13) for s in (54, 55)} | {(2, 54, TOP, 0x14)}
STRINGS = {(2, s, 0x81, 0x10) for s in (38, 39, 41, 49)} | {(2, s, TOP, 0x13) for s in (54, 55)} | {(2, 55, TOP, 0x70)}
STRINGS |= {(6, s, 0x81, t) for s in (4, 5) for t in (0x10, 0x11)} | {(6, 4, 0x81, 0x13)}

PRJ_DEFAULT = {"1": "Line project", "7": "Line title", "2": "A. Author", "4": "1.2.3.4", "5": "Project description"}
APP_DEFAULT = {"1": "Line1 project", "2": "B. Author", "4": "2.0.0.1", "5": "App description", "6": "Profile 7"}


class Applications:
    def __init__(self, ctl):
        self.ctl = ctl
        self.sc = ctl.sc.get("info", {})
        self.events = []
        self.registered = []
        self.settings = {k: dict(v) for k, v in self.sc.get("settings", {"SysTarget": {"NodeName": "old"}}).items()}
        self.node_name = None

    # ---- helpers ----
    def result(self, v):
        return self.ctl.data(1, self.ctl.u16(v))

    def app_name(self, tags):
        return self.ctl.text(self.ctl.find(tags, 0x81, 0x10))

    def app_of_session(self, tags):
        app = self.ctl.app_by_session(tags, 0x81, 0x11)
        return app["name"] if app else None

    # ---- group 2 ----
    def boot(self, s, tags):
        name = self.app_name(tags)
        if s == 39:
            self.events.append(["register", name])
            r = self.sc.get("boot_result", 0)
            if r == 0 and name not in self.registered:
                self.registered.append(name)
            return [self.result(r)]
        self.events.append(["reload", name if tags else None])
        if tags and self.ctl.find(tags, 0x81, 0x10) is None:
            self.ctl.errors.append("boot reload with tags but no application name")
        r = self.sc.get("reload_result", 0)
        if r == 0:
            for n in self.registered if name is None else [name]:
                if not any(a["name"] == n for a in self.ctl.apps):
                    self.ctl.apps.append({"name": n, "state": 2})
        return [self.result(r)]

    def retain(self, s, tags):
        E, ctl = self.ctl.E, self.ctl
        t14, t70, t13 = ctl.find(tags, 0x14), ctl.find(tags, 0x70), ctl.find(tags, 0x13)
        step = struct.unpack_from(E + "H", t14.content)[0] if t14 is not None else 0
        app = ctl.text(t70) if t70 is not None else self.app_of_session(tags)
        by_name = t70 is not None
        if app is None and step == 0:
            ctl.errors.append("retain request without application session, step or name")
        kind = "retain_save" if s == 54 else "retain_restore"
        self.events.append([kind, app, step, ctl.text(t13), by_name])
        used = self.sc.get("retain_file", ctl.text(t13) or ("%s.ret" % app if app else "Backup%d.ret" % step))
        out = [ctl.data(0x13, used.encode() + b"\0")]
        if "retain_error" in self.sc:
            out.append(ctl.data(TAG_ERROR, ctl.u16(self.sc["retain_error"])))
        return out + [self.result(self.sc.get("retain_result", 0))]

    def texts(self, defaults, key):
        given = self.sc.get(key, defaults)
        return [(int(k), v) for k, v in given.items()]

    def prj_info(self, tags):
        ctl = self.ctl
        self.events.append(["prj_info", self.app_name(tags)])
        if "prj_top_error" in self.sc:
            return [ctl.data(TAG_ERROR, ctl.u16(self.sc["prj_top_error"]))]
        if "prj_error" in self.sc:
            return [ctl.nested(0x88, [ctl.data(TAG_ERROR, ctl.u16(self.sc["prj_error"]))])]
        inner = [ctl.data(k, v.encode() + b"\0") for k, v in self.texts(PRJ_DEFAULT, "prj")]
        return [ctl.nested(0x88, inner)]

    def app_info(self, tags):
        ctl, sc = self.ctl, self.sc
        name = self.app_name(tags)
        self.events.append(["app_info", name])
        if "app_info_top_error" in sc:
            return [ctl.data(TAG_ERROR, ctl.u16(sc["app_info_top_error"]))]
        known = any(a["name"] == name for a in ctl.apps)
        if "app_info_error" in sc or not known:
            return [ctl.nested(0x87, [ctl.data(TAG_ERROR, ctl.u16(sc.get("app_info_error", 0x500)))])]
        inner = [ctl.data(3, ctl.u32(sc.get("app_value", 7)))]
        inner += [ctl.data(k, v.encode() + b"\0") for k, v in self.texts(APP_DEFAULT, "app_info")]
        if not sc.get("app_no_guids"):
            inner.append(ctl.data(9, bytes(range(0x40, 0x50)) + bytes(range(0x50, 0x60))))
        return [ctl.nested(0x87, inner)]

    # ---- group 1 ----
    def echo(self, tags):
        ctl, sc, E = self.ctl, self.sc, self.ctl.E
        if not tags:
            self.events.append(["echo"])
            n = sc.get("echo_unasked", 0)
            out = [ctl.data(0x52, ctl.u32(n)), ctl.data(0x53, bytes(n))] if n else []
            return out + [self.result(sc.get("echo_result", 0))]
        t51, t52, t53 = ctl.find(tags, 0x51), ctl.find(tags, 0x52), ctl.find(tags, 0x53)
        if t51 is None or t52 is None or t53 is None:
            ctl.errors.append("echo without tags 0x51, 0x52 and 0x53")
            return [self.result(2)]
        sent, wanted = ctl.get_u32(t51.content), ctl.get_u32(t52.content)
        data = t53.content
        pattern = all(data[i] == i % 256 for i in range(min(sent, len(data))))
        if len(data) != (sent + 3) // 4 * 4 or any(data[sent:]) or not pattern:
            ctl.errors.append("echo data of %d bytes does not hold the pattern of %d bytes" % (len(data), sent))
        self.events.append(["echo", sent, wanted])
        n = min(wanted, sc.get("echo_room", wanted))
        out = [ctl.data(0x52, ctl.u32(n)), ctl.data(0x53, bytes(i % 256 for i in range(n)) + bytes.fromhex(sc.get("echo_extra", "")))]
        if "echo_error" in sc:
            out.append(ctl.data(TAG_ERROR, ctl.u16(sc["echo_error"])))
        return out + [self.result(sc.get("echo_result", 0))]

    def rename(self, tags):
        ctl = self.ctl
        t = ctl.find(tags, 0x58)
        raw = t.content if t is not None else b""
        chars = [struct.unpack_from(ctl.E + "H", raw, i)[0] for i in range(0, len(raw) - 1, 2)]
        if 0 not in chars or any(chars[chars.index(0):]):
            ctl.errors.append("node name not terminated and zero-filled")
        name = "".join(chr(c) for c in chars[:chars.index(0)]) if 0 in chars else None
        self.events.append(["rename", name])
        if self.sc.get("rename") == "settings":
            return [ctl.data(TAG_ERROR, ctl.u16(0x302))]
        r = self.sc.get("rename_result", 0)
        if r == 0:
            self.node_name = name
        return [self.result(r)]

    # ---- group 6 ----
    def setting(self, s, tags):
        ctl = self.ctl
        section, key = ctl.text(ctl.find(tags, 0x81, 0x10)), ctl.text(ctl.find(tags, 0x81, 0x11))
        keys = self.settings.setdefault(section, {})
        if s == 5:
            self.events.append(["settings_remove", section, key])
            r = self.sc.get("remove_result", 0 if key in keys else 16)
            keys.pop(key, None)
            return [self.result(r)]
        value = ctl.text(ctl.find(tags, 0x81, 0x13))
        self.events.append(["settings_set", section, key, value])
        r = self.sc.get("set_result", 0)
        if r == 0:
            keys[key] = value
        return [self.result(r)]

    def report(self):
        return {"events": self.events, "settings": self.settings, "node_name": self.node_name,
                "registered": self.registered}

    def handle(self, group, service, tags):
        """The reply tags of a service of this module, or None for the others."""
        if group == 2 and service in (38, 39):
            return self.boot(service, tags)
        if group == 2 and service in (54, 55):
            return self.retain(service, tags)
        if group == 2 and service == 49:
            return self.prj_info(tags)
        if group == 2 and service == 41:
            return self.app_info(tags)
        if group == 1 and service == 5:
            return self.echo(tags)
        if group == 1 and service == 9:
            return self.rename(tags)
        if group == 6 and service in (4, 5):
            return self.setting(service, tags)
        return None
