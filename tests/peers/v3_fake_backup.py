"""The controller's application directory for application backups and restores in the V3
controller fake, written from the file-service description.

Active when the scenario holds "backup" (a dict, possibly empty). The directories are those of the
paths of the fake's files ("files"): listing a directory (group 8, service 12, tag 11) answers its
files and subdirectories in name order in one reply (tag 14 name, tag 15 with the directory flag
0x2 in its fifth u32, tag 17 value 0). An origin reset (group 1, service 4) empties the file system,
the applications and the registered boot applications.

Scenario keys (under "backup", all optional): extra ({directory: [[name, is_dir, value], ...]}:
further listing entries, for names that are not file paths or directory values with bit 0x2),
missing (directories whose listing fails), reset_result (tag 1 of the origin reset).

Recorded: the directories listed in order ("listed") and the origin resets ("resets").
"""


class Backup:
    def __init__(self, ctl):
        self.ctl = ctl
        self.active = "backup" in ctl.sc
        self.sc = ctl.sc.get("backup", {})
        self.listed = []
        self.resets = 0

    def listing(self, tags):
        ctl = self.ctl
        directory = ctl.text(ctl.find(tags, 11))
        self.listed.append(directory)
        if directory in self.sc.get("missing", []):
            return [ctl.nested(0x8D, [ctl.nested(0x90, [ctl.data(8, ctl.u16(1))])])]
        entries = {}
        prefix = directory + "/"
        for path in ctl.files:
            if path.startswith(prefix):
                head, sep, _ = path[len(prefix):].partition("/")
                entries.setdefault(head, [head, bool(sep), 0])
        for e in self.sc.get("extra", {}).get(directory, []):
            entries[e[0]] = e
        blocks = []
        for name in sorted(entries):
            _, is_dir, value = entries[name]
            blocks.append(ctl.nested(0x90, [ctl.data(14, name.encode() + b"\0"),
                                            ctl.data(15, ctl.u32(0) * 4 + ctl.u32(2 if is_dir else 0)),
                                            ctl.data(17, ctl.u32(value))]))
        return [ctl.nested(0x8D, blocks)]

    def origin_reset(self):
        ctl = self.ctl
        self.resets += 1
        r = self.sc.get("reset_result", 0)
        if r == 0:
            ctl.files.clear()
            ctl.apps = []
            ctl.fake_apps.registered = []
        return [ctl.data(1, ctl.u16(r)), ctl.data(51, ctl.u32(0))]

    def report(self):
        return {"listed": self.listed, "resets": self.resets}

    def handle(self, group, service, tags):
        """The reply tags of a service this module answers, or None."""
        if not self.active:
            return None
        if group == 8 and service == 12:
            return self.listing(tags)
        if group == 1 and service == 4:
            return self.origin_reset()
        return None
