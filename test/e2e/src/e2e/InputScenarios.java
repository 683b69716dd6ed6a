package e2e;

import static e2e.Child.*;

import com.tarvik.ov.qrn.server.jvmpi.JvmpiJni;
import com.tarvik.ov.qrn.server.jvmpi.StatData;

/** Identifiers, categories and null arrays that are not what the natives serve change nothing. */
final class InputScenarios {
    private InputScenarios() {}

    private static volatile Object sink;

    private static void ids() throws Exception {
        for (int id : new int[] {11, 14, 15, 16, 17, 18, 19}) check.equal(0, get(id), "counter " + id + " at load");
        for (int id : new int[] {12, 13, 20}) check.that(StatData.EMPTY.equals(stat(id)), "record " + id + " at load");
        for (int id : new int[] {0, -1, 10, 12, 13, 20, 21, Integer.MIN_VALUE, Integer.MAX_VALUE}) {
            check.equal(-1, get(id), "getLong(" + id + ")");
        }
        for (int id : new int[] {0, -1, 11, 14, 17, 19, 21, Integer.MIN_VALUE}) {
            check.that(JvmpiJni.getStatData(id) == null, "getStatData(" + id + ") is null");
        }

        level(JvmpiJni.CATEGORY_THREAD, 17, 18);
        startJoin(2);
        for (int category : new int[] {4, -1, 100, Integer.MIN_VALUE}) {
            JvmpiJni.setLevel(category, new int[] {}, 0);
            JvmpiJni.setLevel(category, null, 0);
            JvmpiJni.setLevel(category, new int[] {11, 14, 17, 19}, 0);
        }
        check.equal(2, get(17), "unknown categories leave the thread statistics alone");
        startJoin(1);
        check.equal(3, get(17), "and the thread events on");

        // The trailing int, repeats and foreign identifiers change nothing.
        JvmpiJni.setLevel(JvmpiJni.CATEGORY_THREAD, new int[] {17, 17, 99, 18}, 123456);
        check.equal(3, get(17), "setLevel(2, {17, 17, 99, 18}, 123456) keeps the count");
        JvmpiJni.setLevel(JvmpiJni.CATEGORY_THREAD, new int[] {11, 19, 20}, 0);
        check.equal(0, get(17), "identifiers of other categories only: threads off");
        startJoin(1);
        check.equal(0, get(17), "and not counting");

        // A null array acts as an empty one in every category.
        level(JvmpiJni.CATEGORY_THREAD, 17, 18);
        startJoin(1);
        JvmpiJni.setLevel(JvmpiJni.CATEGORY_THREAD, null, 0);
        startJoin(1);
        check.equal(0, get(17), "null array: threads started reset and off");
        check.equal(0, get(18), "null array: threads ended reset and off");

        level(JvmpiJni.CATEGORY_MONITOR, 19, 20);
        joinAll(waitRounds(1, 2, 1, () -> {}));
        check.that(get(19) >= 2, "waits counted before the null array");
        JvmpiJni.setLevel(JvmpiJni.CATEGORY_MONITOR, null, 0);
        joinAll(waitRounds(1, 2, 1, () -> {}));
        check.equal(0, get(19), "null array: waits reset and off");
        check.that(StatData.EMPTY.equals(stat(20)), "null array: wait time reset and off");

        level(JvmpiJni.CATEGORY_GC, 11, 12, 13);
        System.gc();
        check.that(get(11) >= 1, "collections counted before the null array");
        JvmpiJni.setLevel(JvmpiJni.CATEGORY_GC, null, 0);
        System.gc();
        check.equal(0, get(11), "null array: collections reset and off");
        check.that(StatData.EMPTY.equals(stat(12)) && StatData.EMPTY.equals(stat(13)), "null array: GC records reset");

        // The object category switches and resets, but nothing feeds it.
        level(JvmpiJni.CATEGORY_OBJECT, 14, 15, 16);
        JvmpiJni.setLevel(JvmpiJni.CATEGORY_OBJECT, null, 0);
        level(JvmpiJni.CATEGORY_OBJECT, 14, 15, 16);
        sink = new byte[1 << 20];
        System.gc();
        for (int id : new int[] {14, 15, 16}) check.equal(0, get(id), "object counter " + id);
    }
}
