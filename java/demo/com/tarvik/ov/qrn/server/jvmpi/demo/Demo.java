package com.tarvik.ov.qrn.server.jvmpi.demo;

public final class Demo {
    public static void main(String[] args) {}
}
