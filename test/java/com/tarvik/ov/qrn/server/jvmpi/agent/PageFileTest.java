package com.tarvik.ov.qrn.server.jvmpi.agent;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

class PageFileTest {
    @Test
    void linksPlantedBesideThePageAreNeverWrittenThrough(@TempDir Path dir) throws Exception {
        Path victim = Files.writeString(dir.resolve("victim"), "secret");
        Path page = dir.resolve("page.html");
        // A predictable temporary name beside the page, and the page itself, both pointing at the victim.
        long pid = ProcessHandle.current().pid();
        Files.createSymbolicLink(dir.resolve(".page.html." + pid + ".tmp"), victim);
        Files.createSymbolicLink(page, victim);
        PageFile.replace(page, "<page>");
        assertEquals("secret", Files.readString(victim));
        assertTrue(Files.isRegularFile(page, java.nio.file.LinkOption.NOFOLLOW_LINKS), "the link is replaced");
        assertEquals("<page>", Files.readString(page));
        try (Stream<Path> files = Files.list(dir)) {
            assertEquals(3, files.count(), "no temporary file is left");
        }
    }

    @Test
    void laterWritesGoToTheFolderOpenedAtTheFirstWhateverItsPathNamesNow(@TempDir Path dir) throws Exception {
        Path folder = Files.createDirectory(dir.resolve("u"));
        Path elsewhere = Files.createDirectory(dir.resolve("elsewhere"));
        Path victim = Files.writeString(elsewhere.resolve("page.html"), "secret");
        PageFile out = new PageFile(folder.resolve("page.html"));
        try {
            out.open("first");
            // The folder moved away and a link to another put in its place.
            Path moved = Files.move(folder, dir.resolve("u.moved"));
            Files.createSymbolicLink(folder, elsewhere);
            out.write("second");
            assertEquals("secret", Files.readString(victim));
            assertEquals("second", Files.readString(moved.resolve("page.html")));
        } finally {
            out.close();
        }
        long fds;
        try (Stream<Path> open = Files.list(Path.of("/proc/self/fd"))) {
            fds = open.filter(f -> {
                try {
                    return Files.readSymbolicLink(f).toString().endsWith("/u.moved");
                } catch (IOException e) {
                    return false;
                }
            }).count();
        }
        assertEquals(0, fds, "the folder is let go at close");
        out.write("after close");
        assertEquals("second", Files.readString(dir.resolve("u.moved/page.html")));
    }

    @Test
    void targetsThatAreNoRegularFileAreRefusedAndLeftAlone(@TempDir Path dir) throws Exception {
        Path fifo = dir.resolve("fifo");
        assertEquals(0, new ProcessBuilder("mkfifo", fifo.toString()).start().waitFor());
        Path folder = Files.createDirectory(dir.resolve("folder"));
        Path toFifo = Files.createSymbolicLink(dir.resolve("to-fifo"), fifo);
        // As root a null device of its own: a writer that replaced its target must not take the host's /dev/null.
        Path device = Path.of("/dev/null");
        if ("root".equals(System.getProperty("user.name"))) {
            device = dir.resolve("null");
            assertEquals(0, new ProcessBuilder("mknod", device.toString(), "c", "1", "3").start().waitFor());
        }
        for (Path target : List.of(fifo, folder, toFifo, device)) {
            IOException e = assertThrows(IOException.class, () -> PageFile.replace(target, "<page>"), target.toString());
            assertTrue(e.getMessage().startsWith(target + " is "), e.getMessage());
        }
        assertTrue(Files.isDirectory(folder) && Files.isSymbolicLink(toFifo));
        assertEquals(0, new ProcessBuilder("test", "-p", fifo.toString()).start().waitFor(), "still a FIFO");
        assertEquals(0, new ProcessBuilder("test", "-c", device.toString()).start().waitFor(), "still a device");
    }

    @Test
    void aNameAsLongAsTheSystemAllowsIsWrittenAndALongerOneFails(@TempDir Path dir) throws Exception {
        // The temporary name does not grow with the page's: a 255-byte name is written.
        Path longest = dir.resolve("p".repeat(250) + ".html");
        PageFile.replace(longest, "<page>");
        assertEquals("<page>", Files.readString(longest));
        IOException e = assertThrows(IOException.class, () -> PageFile.replace(dir.resolve("p".repeat(251) + ".html"), "<page>"));
        assertTrue(PageFile.reason(e).startsWith("File name too long"), PageFile.reason(e));
        // A folder that takes no new file.
        e = assertThrows(IOException.class, () -> PageFile.replace(Path.of("/proc/self/status"), "<page>"));
        assertTrue(PageFile.reason(e).contains("/proc/self/"), PageFile.reason(e));
        try (Stream<Path> files = Files.list(dir)) {
            assertEquals(List.of(longest), files.toList(), "no temporary file is left");
        }
    }

    @Test
    void aFailureIsSaidOnceAndAgainWhenWritingWorksAgain(@TempDir Path dir) throws Exception {
        Path page = dir.resolve("page.html");
        PageFile out = new PageFile(page);
        PrintStream err = System.err;
        ByteArrayOutputStream said = new ByteArrayOutputStream();
        System.setErr(new PrintStream(said, true, StandardCharsets.UTF_8));
        try {
            out.write("1");
            Files.delete(page);
            Path folder = Files.createDirectory(page);  // the page's path taken by a folder
            out.write("2");
            out.write("3");
            Files.delete(folder);
            out.write("4");
            out.write("5");
        } finally {
            System.setErr(err);
        }
        assertEquals("5", Files.readString(page));
        assertEquals(List.of("jvmprof-agent: page " + page + " cannot be written (" + page + " is a folder, not a regular file);"
                        + " it is tried again every period and said again when it is written",
                "jvmprof-agent: page " + page + " is written again"),
                said.toString(StandardCharsets.UTF_8).lines().toList());
    }
}
