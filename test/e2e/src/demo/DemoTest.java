package demo;

import com.tarvik.ov.qrn.server.jvmpi.Category;
import com.tarvik.ov.qrn.server.jvmpi.Statistic;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.List;
import launcher.Check;
import launcher.Jvm;
import launcher.Result;
import launcher.Suite;

/**
 * What the front page's first command runs: the demo workload under the agent, with the companion
 * writing its page. It ends cleanly, its last table has a row for every statistic of the table,
 * with counts where a JVM event feeds them, and the page is written.
 */
public final class DemoTest {
    private static final Check check = new Check("demo");

    private DemoTest() {}

    public static void main(String[] args) throws Exception {
        new Suite().test("prints-every-statistic-and-writes-its-page", DemoTest::run).run(args);
        check.exit();
    }

    private static void run() throws Exception {
        Path dir = Files.createTempDirectory("jvmprof-demo-");
        Path page = dir.resolve("demo.html");
        try {
            Result r = new Jvm().flags(Jvm.agentFlag(), "-javaagent:" + Jvm.companionJar() + "=stats=all,html=" + page)
                    .run(Duration.ofSeconds(60), "com.tarvik.ov.qrn.server.jvmpi.demo.Demo", "1.5", "2");
            check.that(r.clean(), "the demo " + r.problem() + "\n" + r.transcript());
            List<String> out = r.stdout();
            int end = -1;
            for (int i = 0; i < out.size(); i++) if (out.get(i).startsWith("--- statistics at the end")) end = i;
            check.that(end >= 0, "no last table:\n" + r.transcript());
            if (end < 0) return;
            for (Statistic s : Statistic.values()) {
                String row = out.stream().skip(end).filter(l -> l.startsWith(s.label() + " ")).findFirst().orElse(null);
                check.that(row != null, "no row for " + s.label() + " in the last table");
                // The demo's allocation, threads and waits feed every event's statistic within the run;
                // whether its waits ever contend is the scheduler's to say.
                if (row == null || !s.hasEventSource() || s.category() == Category.CONTENTION) continue;
                long count = Long.parseLong(row.substring(s.label().length()).trim().split("\\s+")[0]);
                check.that(count > 0, s.label() + " counted nothing: " + row);
            }
            check.that(Files.size(page) > 1000 && Files.readString(page).contains("</html>"), "the page " + page + " was not written");
        } finally {
            Files.deleteIfExists(page);
            Files.delete(dir);
        }
    }
}
