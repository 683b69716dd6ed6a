<%@ page session="false" contentType="text/plain" %><%
    // Short-lived garbage, for young collections under load.
    byte[][] keep = new byte[8][];
    long sum = 0;
    for (int i = 0; i < 256; i++) {
        keep[i & 7] = new byte[4096];
        keep[i & 7][i] = (byte) i;
        sum += keep[i & 7].length;
    }
    out.print("allocated " + sum + "\n");
%>
