package com.tarvik.ov.qrn.server.jvmpi.agent;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.SeekableByteChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.AccessDeniedException;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.FileSystemException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.OpenOption;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.BasicFileAttributes;
import java.security.SecureRandom;
import java.util.HexFormat;
import java.util.Set;

/**
 * The page's file, replaced whole at every write, so that a reader sees the old page or the new
 * one. The new page goes to a file of its own in the page's folder, created exclusively under a
 * name no one can guess and never through a link, then renamed over the page. Nothing is ever
 * written through the page's path itself, and a path that is not a regular file (a device, a
 * FIFO, a folder), or a link to one, is never replaced. The page's first write, at start, is
 * what proves that the folder takes it: a name too long, a folder its user may not write or a
 * full file system fails there, said once.
 */
final class PageFile {
    private static final String TEMP_PREFIX = ".jvmprof-";
    private static final String TEMP_SUFFIX = ".tmp";
    /** Random hex digits in a temporary name: 64 bits, so a planted name is a guess in 2^64. */
    private static final int TEMP_DIGITS = 16;
    private static final Set<OpenOption> CREATE =
            Set.of(StandardOpenOption.CREATE_NEW, StandardOpenOption.WRITE, LinkOption.NOFOLLOW_LINKS);
    private static final SecureRandom RANDOM = new SecureRandom();

    private final Path file;
    // Only the periodic thread writes the page, and the exit hook after it has stopped.
    private boolean failing;

    PageFile(Path file) {
        this.file = file;
    }

    /**
     * Writes the page. A failure is said once, with its cause, and said again only when a later
     * write works: a page that cannot be written costs one line, not one per period.
     */
    void write(String page) {
        write(ByteBuffer.wrap(page.getBytes(StandardCharsets.UTF_8)));
    }

    /** Writes the page from these bytes, as {@link #write(String)}; the page's own buffer, reused. */
    void write(ByteBuffer page) {
        try {
            replace(file, page);
            if (failing) Companion.say("page " + file + " is written again");
            failing = false;
        } catch (IOException e) {
            if (!failing) {
                Companion.say("page " + file + " cannot be written (" + reason(e)
                        + "); it is tried again every period and said again when it is written");
            }
            failing = true;
        }
    }

    /** Writes the page through a fresh temporary file renamed over it. */
    static void replace(Path file, String page) throws IOException {
        replace(file, ByteBuffer.wrap(page.getBytes(StandardCharsets.UTF_8)));
    }

    static void replace(Path file, ByteBuffer page) throws IOException {
        // Checked at every write too: what became a device or a FIFO since is not replaced.
        refuseNonRegular(file);
        Temp temp = create(file.getParent());
        try {
            // Written through the descriptor that created it: the name is not opened twice.
            try (SeekableByteChannel out = temp.channel()) {
                writeAll(out, page.duplicate());
            }
            // rename(2) replaces a link at the page's path, never what it points to.
            Files.move(temp.path(), file, StandardCopyOption.ATOMIC_MOVE, StandardCopyOption.REPLACE_EXISTING);
        } finally {
            Files.deleteIfExists(temp.path());
        }
    }

    /** Refuses a path that exists and is neither a regular file nor a link to one (or to nothing). */
    static void refuseNonRegular(Path file) throws IOException {
        BasicFileAttributes own;
        try {
            own = Files.readAttributes(file, BasicFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
        } catch (NoSuchFileException e) {
            return;
        }
        if (own.isRegularFile()) return;
        if (!own.isSymbolicLink()) throw new IOException(file + " is " + kind(own) + ", not a regular file");
        // /dev/stdout and its kind lead through /proc to a descriptor: replacing such a link
        // breaks it for every process that uses it, whatever the descriptor is now.
        Path hop = file;
        for (int i = 0; i < 40 && Files.isSymbolicLink(hop); i++) {
            hop = hop.resolveSibling(Files.readSymbolicLink(hop)).normalize();
            if (hop.startsWith("/proc") || hop.startsWith("/sys")) {
                throw new IOException(file + " is a link into /" + hop.getName(0) + ", not to a file of its own");
            }
        }
        BasicFileAttributes target;
        try {
            target = Files.readAttributes(file, BasicFileAttributes.class);
        } catch (NoSuchFileException e) {
            return;  // a dangling link is replaced by the page like any link
        }
        if (!target.isRegularFile()) {
            throw new IOException(file + " is a link to " + kind(target) + ", not to a regular file");
        }
    }

    private static String kind(BasicFileAttributes a) {
        return a.isDirectory() ? "a folder" : a.isSymbolicLink() ? "a link" : "a device, FIFO or socket";
    }

    // O_CREAT|O_EXCL without following links: a name planted in the folder meanwhile, link or
    // file, makes the creation fail, and the next random name is tried.
    private record Temp(Path path, SeekableByteChannel channel) {}

    private static Temp create(Path folder) throws IOException {
        for (int attempt = 0; ; attempt++) {
            byte[] bits = new byte[TEMP_DIGITS / 2];
            RANDOM.nextBytes(bits);
            String name = TEMP_PREFIX + HexFormat.of().formatHex(bits) + TEMP_SUFFIX;
            Path temp = folder.resolve(name);
            try {
                return new Temp(temp, Files.newByteChannel(temp, CREATE));
            } catch (FileAlreadyExistsException e) {
                if (attempt == 3) throw e;
            }
        }
    }

    private static void writeAll(SeekableByteChannel out, ByteBuffer bytes) throws IOException {
        while (bytes.hasRemaining()) out.write(bytes);
    }

    /** The cause of a file failure in a few words, as the system gave it. */
    static String reason(IOException e) {
        if (e instanceof AccessDeniedException a) return "permission denied: " + a.getFile();
        if (e instanceof NoSuchFileException n) return "no such file or folder: " + n.getFile();
        if (e instanceof FileSystemException f && f.getReason() != null) return f.getReason() + ": " + f.getFile();
        return e.getMessage() != null ? e.getMessage() : e.toString();
    }
}
