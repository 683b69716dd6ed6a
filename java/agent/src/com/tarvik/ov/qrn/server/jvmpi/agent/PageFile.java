package com.tarvik.ov.qrn.server.jvmpi.agent;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.SeekableByteChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.AccessDeniedException;
import java.nio.file.DirectoryStream;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.FileSystemException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.OpenOption;
import java.nio.file.SecureDirectoryStream;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.BasicFileAttributeView;
import java.nio.file.attribute.BasicFileAttributes;
import java.security.SecureRandom;
import java.util.HexFormat;
import java.util.Set;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * The page's file, replaced whole at every write, so that a reader sees the old page or the new
 * one. The page's folder is opened once, at the first write, and every later write goes through
 * that descriptor ({@code openat}, {@code renameat}): the folder as it was then, whatever its path
 * names later, so a link or another folder put in place of it or of any folder above it leads
 * nowhere. The new page goes to a file of its own in the folder, created exclusively under a name
 * no one can guess and never through a link, then renamed over the page. Nothing is ever written
 * through the page's name itself, and a name that is not a regular file (a device, a FIFO, a
 * folder), or a link to one, is never replaced. The first write, at start, is what proves that
 * the folder takes the page: a name too long, a folder its user may not write or a full file
 * system fails there, said once.
 */
final class PageFile implements AutoCloseable {
    private static final String TEMP_PREFIX = ".jvmprof-";
    private static final String TEMP_SUFFIX = ".tmp";
    /** Random hex digits in a temporary name: 64 bits, so a planted name is a guess in 2^64. */
    private static final int TEMP_DIGITS = 16;
    private static final Set<OpenOption> CREATE =
            Set.of(StandardOpenOption.CREATE_NEW, StandardOpenOption.WRITE, LinkOption.NOFOLLOW_LINKS);
    private static final SecureRandom RANDOM = new SecureRandom();

    private final Path file;
    private final Path name;
    // Only the periodic thread writes the page, and the exit hook after it has stopped; a page
    // given up is closed from the thread that starts the companion (the JVM's attach thread, say).
    // No monitor lies between them, which the profiler would count: a close during a write is
    // left to the writer, which closes the folder once the write is done.
    private static final int IDLE = 0;
    private static final int WRITING = 1;
    private static final int CLOSE_AFTER_WRITE = 2;
    private static final int CLOSED = 3;
    private final AtomicInteger state = new AtomicInteger(IDLE);
    private SecureDirectoryStream<Path> folder;
    private boolean failing;

    PageFile(Path file) {
        this.file = file;
        this.name = file.getFileName();
    }

    /** The first write, which opens the folder for good; IOException when the page cannot be written there. */
    void open(String page) throws IOException {
        if (!state.compareAndSet(IDLE, WRITING)) throw new IOException("page " + file + " is given up");
        try {
            if (folder == null) folder = openFolder(file);
            replace(folder, file, name, ByteBuffer.wrap(page.getBytes(StandardCharsets.UTF_8)));
        } finally {
            done();
        }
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
        if (!state.compareAndSet(IDLE, WRITING)) return;  // given up
        try {
            if (folder == null) folder = openFolder(file);
            replace(folder, file, name, page);
            if (failing) Companion.say("page " + file + " is written again");
            failing = false;
        } catch (IOException | RuntimeException e) {
            if (!failing) {
                Companion.say("page " + file + " cannot be written (" + (e instanceof IOException io ? reason(io) : e.toString())
                        + "); it is tried again every period and said again when it is written");
            }
            failing = true;
        } finally {
            done();
        }
    }

    // The end of a write: the folder let go now if the page was given up meanwhile.
    private void done() {
        if (!state.compareAndSet(WRITING, IDLE)) {
            state.set(CLOSED);
            closeFolder();
        }
    }

    /** Lets the folder go: a page no longer written holds no descriptor. */
    @Override
    public void close() {
        while (true) {
            int now = state.get();
            if (now == IDLE && state.compareAndSet(IDLE, CLOSED)) {
                closeFolder();
                return;
            }
            if (now == WRITING && state.compareAndSet(WRITING, CLOSE_AFTER_WRITE)) return;
            if (now == CLOSE_AFTER_WRITE || now == CLOSED) return;
        }
    }

    private void closeFolder() {
        if (folder == null) return;
        try {
            folder.close();
        } catch (IOException e) {
            // nothing is left to release
        }
        folder = null;
    }

    /** Writes the page once, through its folder opened for this write alone. */
    static void replace(Path file, String page) throws IOException {
        try (SecureDirectoryStream<Path> dir = openFolder(file)) {
            replace(dir, file, file.getFileName(), ByteBuffer.wrap(page.getBytes(StandardCharsets.UTF_8)));
        }
    }

    // The folder as its path names it now; links on the way are followed this once.
    private static SecureDirectoryStream<Path> openFolder(Path file) throws IOException {
        Path parent = file.toAbsolutePath().getParent();
        if (parent == null || file.getFileName() == null) throw new IOException(file + " names no file in a folder");
        DirectoryStream<Path> dir = Files.newDirectoryStream(parent);
        if (dir instanceof SecureDirectoryStream<Path> secure) return secure;
        dir.close();
        throw new IOException("the file system of " + parent + " cannot write relative to an open folder");
    }

    // Writes the page through a fresh temporary file renamed over it, both by name in the open folder.
    private static void replace(SecureDirectoryStream<Path> dir, Path file, Path name, ByteBuffer page) throws IOException {
        // Checked at every write too: what became a device or a FIFO since is not replaced.
        refuseNonRegular(dir, file, name);
        Temp temp = create(dir, file);
        try {
            // Written through the descriptor that created it: the name is not opened twice.
            try (SeekableByteChannel out = temp.channel()) {
                writeAll(out, page.duplicate());
            }
            // renameat(2) replaces a link at the page's name, never what it points to.
            dir.move(temp.name(), dir, name);
        } finally {
            try {
                dir.deleteFile(temp.name());
            } catch (NoSuchFileException e) {
                // renamed: nothing left behind
            }
        }
    }

    /**
     * Proves that the page's folder takes a new file of the page's: one is created exclusively
     * and removed at once, and the page's name is checked as a write checks it; nothing else is
     * touched. IOException as the first write would give it.
     */
    static void probe(Path file) throws IOException {
        try (SecureDirectoryStream<Path> dir = openFolder(file)) {
            refuseNonRegular(dir, file, file.getFileName());
            Temp temp = create(dir, file);
            temp.channel().close();
            dir.deleteFile(temp.name());
        }
    }

    /** Refuses a path that exists and is neither a regular file nor a link to one (or to nothing). */
    static void refuseNonRegular(Path file) throws IOException {
        try (SecureDirectoryStream<Path> dir = openFolder(file)) {
            refuseNonRegular(dir, file, file.getFileName());
        }
    }

    private static void refuseNonRegular(SecureDirectoryStream<Path> dir, Path file, Path name) throws IOException {
        BasicFileAttributes own;
        try {
            own = dir.getFileAttributeView(name, BasicFileAttributeView.class, LinkOption.NOFOLLOW_LINKS).readAttributes();
        } catch (NoSuchFileException e) {
            return;
        }
        if (own.isRegularFile()) return;
        if (!own.isSymbolicLink()) throw new IOException(file + " is " + kind(own) + ", not a regular file");
        // /dev/stdout and its kind lead through /proc to a descriptor: replacing such a link
        // breaks it for every process that uses it, whatever the descriptor is now. The hops are
        // read by path: a refusal, never a write, rests on them.
        Path hop = file;
        for (int i = 0; i < 40 && Files.isSymbolicLink(hop); i++) {
            hop = hop.resolveSibling(Files.readSymbolicLink(hop)).normalize();
            if (hop.startsWith("/proc") || hop.startsWith("/sys")) {
                throw new IOException(file + " is a link into /" + hop.getName(0) + ", not to a file of its own");
            }
        }
        BasicFileAttributes target;
        try {
            target = dir.getFileAttributeView(name, BasicFileAttributeView.class).readAttributes();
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
    private record Temp(Path name, SeekableByteChannel channel) {}

    private static Temp create(SecureDirectoryStream<Path> dir, Path file) throws IOException {
        for (int attempt = 0; ; attempt++) {
            byte[] bits = new byte[TEMP_DIGITS / 2];
            RANDOM.nextBytes(bits);
            Path temp = Path.of(TEMP_PREFIX + HexFormat.of().formatHex(bits) + TEMP_SUFFIX);
            try {
                return new Temp(temp, dir.newByteChannel(temp, CREATE));
            } catch (FileAlreadyExistsException e) {
                if (attempt == 3) throw e;
            } catch (FileSystemException e) {
                // The folder's path, not the bare name, in what is said.
                throw withFile(e, file.resolveSibling(temp.toString()).toString());
            }
        }
    }

    private static FileSystemException withFile(FileSystemException e, String path) {
        FileSystemException named = e instanceof AccessDeniedException ? new AccessDeniedException(path, null, e.getReason())
                : e instanceof NoSuchFileException ? new NoSuchFileException(path, null, e.getReason())
                : new FileSystemException(path, null, e.getReason());
        named.initCause(e);
        return named;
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
