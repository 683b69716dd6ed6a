// Copyright the JvmProfAgent authors. SPDX-License-Identifier: Apache-2.0

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.LocalDateTime;
import java.time.ZoneOffset;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;
import java.util.zip.ZipOutputStream;

/**
 * java ReproducibleJar.java IN OUT EPOCH: writes the jar IN again as OUT with every entry dated
 * EPOCH (seconds, as SOURCE_DATE_EPOCH) and in name order, the manifest's folder first, so that
 * two builds of the same sources give the same bytes. The jar tool of JDK 17 stamps each entry
 * with its file's time and the manifest with the time of the build.
 */
public final class ReproducibleJar {
    public static void main(String[] args) throws IOException {
        if (args.length != 3) {
            System.err.println("usage: java ReproducibleJar.java IN OUT EPOCH");
            System.exit(2);
        }
        Path in = Path.of(args[0]);
        Path out = Path.of(args[1]);
        // A zip entry holds local date and time fields with no zone: the UTC ones are written,
        // so that the machine's time zone changes nothing. The format starts in 1980.
        LocalDateTime earliest = LocalDateTime.of(1980, 1, 1, 0, 0, 2);
        LocalDateTime time = LocalDateTime.ofEpochSecond(Long.parseLong(args[2]), 0, ZoneOffset.UTC);
        if (time.isBefore(earliest)) time = earliest;

        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        try (ZipFile jar = new ZipFile(in.toFile()); ZipOutputStream zip = new ZipOutputStream(bytes)) {
            List<? extends ZipEntry> entries = new ArrayList<>(jar.stream().toList());
            entries.sort(Comparator.comparing((ZipEntry e) -> rank(e.getName())).thenComparing(ZipEntry::getName));
            for (ZipEntry e : entries) {
                ZipEntry copy = new ZipEntry(e.getName());
                copy.setTimeLocal(time);
                zip.putNextEntry(copy);
                if (!e.isDirectory()) {
                    try (var data = jar.getInputStream(e)) {
                        data.transferTo(zip);
                    }
                }
                zip.closeEntry();
            }
        }
        Path tmp = out.resolveSibling(out.getFileName() + ".tmp");
        Files.write(tmp, bytes.toByteArray());
        Files.move(tmp, out, java.nio.file.StandardCopyOption.REPLACE_EXISTING);
    }

    // JarInputStream finds the manifest only among the first entries.
    private static int rank(String name) {
        return name.equals("META-INF/") ? 0 : name.equals("META-INF/MANIFEST.MF") ? 1 : 2;
    }
}
