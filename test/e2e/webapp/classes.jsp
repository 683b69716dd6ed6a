<%@ page session="false" contentType="text/plain" %><%
    // A proxy class in a class loader of its own: the metaspace fills until a collection for the
    // metadata threshold unloads the classes (with the JSP compiles, the class loading a server does).
    ClassLoader loader = new ClassLoader(getClass().getClassLoader()) {};
    Object proxy = java.lang.reflect.Proxy.newProxyInstance(loader,
            new Class<?>[] {java.util.List.class, java.util.concurrent.ScheduledExecutorService.class},
            (p, m, a) -> null);
    out.print("class " + proxy.getClass().getName() + "\n");
%>
