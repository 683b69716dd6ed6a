package com.tarvik.ov.qrn.server.jvmpi;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.util.Arrays;
import java.util.List;
import org.junit.jupiter.api.Test;

class ContendedClassesTest {
    static ContendedClasses.Entry e(String name, long count, long total, long max) {
        return new ContendedClasses.Entry(name, count, total, max);
    }

    @Test
    void slotsOfOneNameMergeTheMostContendedComeFirstAndTheRestAreSummed() {
        long[] table = {
            5, 500, 300,    // a.Lock
            0, 0, 0,        // a slot without enters is left out
            9, 90, 20,      // b.Cache
            5, 50, 40,      // a.Lock of another loader
            2, 20, 15,      // gone
            1, 1000, 1000,  // c.Rare
            3, 30, 12,      // the other classes
        };
        List<String> names = Arrays.asList("a.Lock", "z.Unused", "b.Cache", "a.Lock", null, "c.Rare");
        ContendedClasses t = ContendedClasses.of(table, names, 2);
        assertEquals(List.of(e("a.Lock", 10, 550, 300), e("b.Cache", 9, 90, 20)), t.classes());
        // (unloaded class) and c.Rare join the other classes.
        assertEquals(e(ContendedClasses.OTHERS, 6, 1050, 1000), t.others());
        assertEquals(25, t.totalCount());

        ContendedClasses all = ContendedClasses.of(table, names, ContendedClasses.SHOWN);
        assertEquals(List.of("a.Lock", "b.Cache", ContendedClasses.UNLOADED, "c.Rare"),
                all.classes().stream().map(ContendedClasses.Entry::name).toList());
        assertEquals(e(ContendedClasses.OTHERS, 3, 30, 12), all.others());
    }

    @Test
    void aTableOfTheWrongLengthIsRejected() {
        assertThrows(IllegalArgumentException.class, () -> ContendedClasses.of(new long[4], List.of("a"), 1));
        assertThrows(IllegalArgumentException.class, () -> ContendedClasses.of(new long[3], List.of("a"), 1));
        assertEquals(ContendedClasses.EMPTY, ContendedClasses.of(new long[3], List.of(), 1));
    }
}
