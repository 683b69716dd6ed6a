package stress;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;

/**
 * Starts one child JVM under the agent and judges how it ended: the child must exit normally
 * (status 0, no fatal error report) within its time limit and print its own verdict line. The
 * child's standard output, where the agent's trace texts go while debugging, is drained and
 * only its tail kept, so that bursts of tracing cannot fill the test log.
 *
 * <p>Arguments: mode (stress or exact), agent library, class path, seconds.
 */
public final class StressLauncher {
    private static final int FEATURE = Runtime.version().feature();

    public static void main(String[] args) throws Exception {
        String mode = args[0];
        String lib = args[1];
        String classPath = args[2];
        int seconds = Integer.parseInt(args[3]);

        List<String> cmd = new ArrayList<>();
        cmd.add(Paths.get(System.getProperty("java.home"), "bin", "java").toString());
        cmd.add("-agentpath:" + lib);
        cmd.add("-Xmx256m");
        cmd.add("-Xss512k");
        if (FEATURE >= 22) cmd.add("--enable-native-access=ALL-UNNAMED");
        cmd.addAll(List.of("-cp", classPath, "stress.StressChild", mode, String.valueOf(seconds)));
        System.err.println("$ " + String.join(" ", cmd));

        Process p = new ProcessBuilder(cmd).start();
        Tail out = new Tail(p.getInputStream(), null);
        Tail err = new Tail(p.getErrorStream(), System.err);
        out.start();
        err.start();
        // Generous beyond the child's own budget: a hang is a failure, a slow machine is not.
        boolean ended = p.waitFor(seconds + 90L, TimeUnit.SECONDS);
        if (!ended) {
            p.destroyForcibly();
            p.waitFor();
        }
        out.join();
        err.join();

        List<String> problems = new ArrayList<>();
        if (!ended) problems.add("the child JVM did not end within " + (seconds + 90) + " s");
        else if (p.exitValue() != 0) problems.add("the child JVM exited with status " + p.exitValue());
        for (Tail t : Arrays.asList(out, err)) {
            if (t.sawFatal) problems.add("the child JVM reported a fatal error");
        }
        if (!err.sawVerdict) problems.add("the child printed no verdict");
        System.err.printf("child stdout: %d bytes of agent and program output%n", out.bytes);
        if (!problems.isEmpty()) {
            System.err.println("child stdout, last bytes:\n" + out.tail());
            for (String problem : problems) System.err.println("FAIL: " + problem);
            System.exit(1);
        }
        System.err.println("PASS: " + mode);
    }

    /** Drains a stream, remembering its tail, whether the JVM reported a crash, and the verdict. */
    private static final class Tail extends Thread {
        private static final int KEEP = 8192;
        private final InputStream in;
        private final OutputStream echo;
        private final byte[] ring = new byte[KEEP];
        private final StringBuilder line = new StringBuilder();
        long bytes;
        volatile boolean sawFatal;
        volatile boolean sawVerdict;

        Tail(InputStream in, OutputStream echo) {
            this.in = in;
            this.echo = echo;
        }

        @Override
        public void run() {
            byte[] buffer = new byte[65536];
            try {
                for (int n; (n = in.read(buffer)) > 0; ) {
                    if (echo != null) echo.write(buffer, 0, n);
                    for (int i = 0; i < n; i++) {
                        ring[(int) (bytes++ % KEEP)] = buffer[i];
                        char c = (char) (buffer[i] & 0xff);
                        if (c == '\n') {
                            look(line.toString());
                            line.setLength(0);
                        } else if (line.length() < 400) {
                            line.append(c);
                        }
                    }
                }
                look(line.toString());
            } catch (IOException ignored) {
                // the child is gone
            }
        }

        private void look(String text) {
            if (text.contains("A fatal error has been detected") || text.contains("hs_err_pid")) sawFatal = true;
            if (text.startsWith("RESULT OK")) sawVerdict = true;
        }

        String tail() {
            int n = (int) Math.min(bytes, KEEP);
            byte[] last = new byte[n];
            for (int i = 0; i < n; i++) last[i] = ring[(int) ((bytes - n + i) % KEEP)];
            return new String(last, StandardCharsets.ISO_8859_1);
        }
    }
}
