package driver;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.stream.Stream;
import launcher.Check;
import launcher.ChildProcess;
import launcher.Jvm;
import launcher.Result;

/**
 * The page's file cannot be turned against the host. Targets that are no regular file (a FIFO,
 * a null device, a /proc file), a folder its user may not write and a full file system are refused at start, in the
 * start-up line, and left as they were; the profiler runs without the page. In a folder every user may write, another user (through runuser) plants links, at the
 * predictable temporary name .page.html.PID.tmp and at the page itself, to a file only root may read: the
 * root JVM writes its page, and that file stays as it was. A folder of the other user's, swapped
 * for a link to root's own after the first page, takes the later pages as it was at start.
 */
final class PageTargets {
    private PageTargets() {}

    static final List<String> RUNUSER = List.of("/usr/sbin/runuser", "-u");

    static void run(Check check) throws Exception {
        Path dir = Files.createTempDirectory(Path.of("/tmp"), "jvmprof-page");
        try {
            Files.setPosixFilePermissions(dir, PosixFilePermissions.fromString("rwxr-xr-x"));  // other users may enter
            Path fifo = dir.resolve("fifo");
            check.that(new ProcessBuilder("mkfifo", fifo.toString()).start().waitFor() == 0, "mkfifo failed");
            Path device = nullDevice(dir);
            for (Path target : List.of(fifo, device, Path.of("/proc/self/status"))) refused(check, target, null);
            check.that(kind(fifo).equals("p") && kind(device).equals("c"), "a target was replaced");
            if (!foreignUsers()) {
                Check.report("skipped the other user's cases: they need root, runuser and the user nobody");
                return;
            }
            Path rootsOnly = Files.createDirectory(dir.resolve("roots"), PosixFilePermissions.asFileAttribute(
                    PosixFilePermissions.fromString("rwxr-xr-x")));
            refused(check, rootsOnly.resolve("page.html"), "nobody");
            fullFileSystem(check, dir);
            planted(check, dir);
            swapped(check, dir);
        } finally {
            try (Stream<Path> files = Files.walk(dir)) {
                for (Path f : files.sorted(Comparator.reverseOrder()).toList()) Files.deleteIfExists(f);
            }
        }
    }

    private static void refused(Check check, Path target, String user) throws Exception {
        String what = "html=" + target + (user == null ? "" : " as " + user);
        List<String> cmd = new ArrayList<>();
        if (user != null) cmd.addAll(List.of(RUNUSER.get(0), RUNUSER.get(1), user, "--"));
        cmd.addAll(List.of(Jvm.java().toString(), "-Xmx64m"));
        if (Jvm.FEATURE >= 22) cmd.add("--enable-native-access=ALL-UNNAMED");
        cmd.addAll(List.of(Jvm.agentFlag(), Companion.companion("html=" + target), "-cp", Jvm.classPath(), "probe.Probe", "summary"));
        Result r = ChildProcess.start(cmd, java.util.Map.of(), Path.of("/tmp"), Integer.MAX_VALUE).finish(Companion.LIMIT);
        // The start-up line says it, and the profiler runs without the page.
        String part = "; no page " + target + " (";
        boolean one = r.stderr().size() == 1 && r.stderr().get(0).startsWith("jvmprof-agent: profiling ") && r.stderr().get(0).contains(part);
        Check.report((one ? "ok   " : "FAIL ") + what + ": " + r.stderr());
        check.that(one, what + ": not refused in the one start-up line: " + r.stderr());
        Companion.ran(check, what, r);
    }

    /** A file system with no room left: a tmpfs of 64 kB, filled. */
    private static void fullFileSystem(Check check, Path dir) throws Exception {
        Path full = Files.createDirectory(dir.resolve("full"));
        if (new ProcessBuilder("mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", full.toString()).start().waitFor() != 0) {
            Check.report("skipped a full file system: this machine lets no tmpfs be mounted");
            return;
        }
        try {
            try (var out = Files.newOutputStream(full.resolve("filler"))) {
                byte[] block = new byte[4096];
                while (true) out.write(block);
            } catch (IOException filled) {
                // no space left
            }
            refused(check, full.resolve("page.html"), null);
        } finally {
            new ProcessBuilder("umount", full.toString()).start().waitFor();
        }
    }

    private static void planted(Check check, Path dir) throws Exception {
        Path shared = Files.createDirectory(dir.resolve("shared"));
        // Open to every user and not sticky, so that the kernel's guard of links in sticky folders
        // (fs.protected_symlinks) does not stand in for the writer's own.
        Files.setPosixFilePermissions(shared, PosixFilePermissions.fromString("rwxrwxrwx"));
        Path vault = Files.createDirectory(dir.resolve("vault"), PosixFilePermissions.asFileAttribute(
                PosixFilePermissions.fromString("rwx------")));
        Path secret = Files.writeString(vault.resolve("secret"), "root's own\n");
        Files.setPosixFilePermissions(secret, PosixFilePermissions.fromString("rw-------"));
        Path page = shared.resolve("page.html");
        ChildProcess child = new Jvm().flags(Jvm.agentFlag(), Companion.companion("html=" + page)).start("probe.Probe", "idle", "3000");
        // The other user plants links as soon as the JVM's process id is known, before its first page.
        Path oldTemp = shared.resolve(".page.html." + child.pid() + ".tmp");
        int planted = new ProcessBuilder(RUNUSER.get(0), RUNUSER.get(1), "nobody", "--", "sh", "-c",
                "ln -s \"$1\" \"$2\" && ln -s \"$1\" \"$3\"", "sh", secret.toString(), oldTemp.toString(), page.toString())
                .inheritIO().start().waitFor();
        check.that(planted == 0, "the other user could not plant the links");
        Result r = child.finish(Duration.ofSeconds(60));
        Companion.ran(check, "planted links", r);
        String kept = Files.readString(secret);
        check.that(kept.equals("root's own\n"), "the file behind the planted links now reads " + kept.length() + " chars: " + kept.lines().findFirst().orElse(""));
        check.that(Files.isRegularFile(page, LinkOption.NOFOLLOW_LINKS) && Files.readString(page).startsWith("<!DOCTYPE html>"),
                "the page is not a page of its own");
        check.that(Files.isSymbolicLink(oldTemp), "the planted link at the predictable temporary name was touched");
        try (Stream<Path> files = Files.list(shared)) {
            List<String> names = files.map(f -> f.getFileName().toString()).sorted().toList();
            check.that(names.equals(List.of(oldTemp.getFileName().toString(), "page.html")), "the shared folder holds " + names);
        }
        Check.report("ok   planted links: the secret file as it was, the page written beside it");
    }

    /**
     * The page's folder belongs to another user, who swaps it for a link to a folder only root
     * may enter once the first page is there: the later pages go on into the folder as it was,
     * and root's file of the page's name in the other folder stays as it was.
     */
    private static void swapped(Check check, Path dir) throws Exception {
        Path shared = Files.createDirectory(dir.resolve("open"));
        Files.setPosixFilePermissions(shared, PosixFilePermissions.fromString("rwxrwxrwx"));
        Path vault = Files.createDirectory(dir.resolve("rootdir"), PosixFilePermissions.asFileAttribute(
                PosixFilePermissions.fromString("rwx------")));
        Path secret = Files.writeString(vault.resolve("page.html"), "root's own\n");
        Files.setPosixFilePermissions(secret, PosixFilePermissions.fromString("rw-------"));
        Path theirs = shared.resolve("u");
        check.that(new ProcessBuilder(RUNUSER.get(0), RUNUSER.get(1), "nobody", "--", "mkdir", theirs.toString())
                .inheritIO().start().waitFor() == 0, "the other user could not make a folder");
        Path page = theirs.resolve("page.html");
        ChildProcess child = new Jvm().flags(Jvm.agentFlag(), Companion.companion("html=" + page + ",report=200ms"))
                .start("probe.Probe", "idle", "2000");
        long until = System.nanoTime() + Duration.ofSeconds(30).toNanos();
        while (!Files.exists(page) && System.nanoTime() < until) Thread.sleep(20);
        int swap = new ProcessBuilder(RUNUSER.get(0), RUNUSER.get(1), "nobody", "--", "sh", "-c",
                "mv \"$1\" \"$1.gone\" && ln -s \"$2\" \"$1\"", "sh", theirs.toString(), vault.toString())
                .inheritIO().start().waitFor();
        check.that(swap == 0, "the other user could not swap the folder");
        long swappedAt = System.currentTimeMillis();
        Result r = child.finish(Duration.ofSeconds(60));
        Companion.ran(check, "a swapped folder", r);
        String kept = Files.readString(secret);
        boolean same = kept.equals("root's own\n") && Files.getPosixFilePermissions(secret).equals(PosixFilePermissions.fromString("rw-------"));
        Path moved = shared.resolve("u.gone").resolve("page.html");
        boolean onward = Files.isRegularFile(moved) && Files.getLastModifiedTime(moved).toMillis() >= swappedAt
                && Files.readString(moved).startsWith("<!DOCTYPE html>");
        check.that(same, "root's file behind the swapped folder now reads " + kept.length() + " chars: " + kept.lines().findFirst().orElse(""));
        check.that(onward, "the pages after the swap did not go on into the folder as it was at start");
        Check.report((same && onward ? "ok   " : "FAIL ") + "a swapped folder: root's file as it was, the pages written on in the folder opened at start");
    }

    /**
     * A device like /dev/null: as root a node of its own (1, 3), so that a writer that replaced
     * its target would not take the host's /dev/null with it; otherwise /dev/null, which only
     * root could replace.
     */
    static Path nullDevice(Path dir) throws IOException, InterruptedException {
        if (!"root".equals(System.getProperty("user.name"))) return Path.of("/dev/null");
        Path node = dir.resolve("null");
        if (new ProcessBuilder("mknod", "-m", "666", node.toString(), "c", "1", "3").start().waitFor() != 0) {
            throw new IOException("mknod " + node + " failed");
        }
        return node;
    }

    private static String kind(Path file) throws IOException, InterruptedException {
        for (String k : List.of("p", "c", "f")) {
            if (new ProcessBuilder("test", "-" + k, file.toString()).start().waitFor() == 0) return k;
        }
        return "?";
    }

    private static boolean foreignUsers() throws IOException, InterruptedException {
        return "root".equals(System.getProperty("user.name")) && Files.isExecutable(Path.of(RUNUSER.get(0)))
                && new ProcessBuilder("id", "nobody").start().waitFor() == 0;
    }
}
