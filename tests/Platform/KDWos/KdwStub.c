/* A KDW library that lacks KDW_Start and refuses the callback of create type 7 with 0x80000003. */
#include <string.h>

/* Holds the type of the latest create, the stub's one piece of state, which
   KDW_RegisterDataCallBack reads to choose its result. */
static int g_iLastType = 0;

int KDW_Create(int iType)
{
    g_iLastType = iType;
    return 42;
}
int KDW_Destroy(int iHandle)
{
    return iHandle == 42 ? 0 : -1;
}
int KDW_Stop(int iHandle)
{
    return iHandle == 42 ? 0 : -1;
}
int KDW_SetParam(int iHandle, void* pParam)
{
    return iHandle == 42 && pParam != 0 ? 0 : -1;
}
int KDW_RegisterDataCallBack(int iHandle, void* fn, void* pUser)
{
    (void)fn;
    (void)pUser;
    if (iHandle != 42) {
        return -1;
    }
    /* The handle is checked first, so a wrong handle gives -1 even after a create of type 7. */
    return g_iLastType == 7 ? (int)0x80000003u : 0;
}
int KDW_InputData(int iHandle, int iType, unsigned char* p, unsigned int n)
{
    (void)iType;
    (void)p;
    (void)n;
    return iHandle == 42 ? 0 : -1;
}
int KDW_InputRawData(int iHandle, void* a, void* b)
{
    (void)a;
    (void)b;
    return iHandle == 42 ? 0 : -1;
}
int KDW_GetStat(int iHandle, int iType, void* p)
{
    (void)iType;
    (void)p;
    return iHandle == 42 ? (int)0x80000005u : -1;
}
int KDW_SetNotifyParam(int iHandle, void* p)
{
    (void)p;
    return iHandle == 42 ? 0 : -1;
}
int KDW_GetVersion(char* sz, int n)
{
    const char* szText = "KDW V1.3.0 build 7";
    /* The text has 18 characters and strlen leaves out the terminator, so n must be at least 19
       for the strcpy below to fit. */
    if (sz == 0 || n <= (int)strlen(szText)) {
        return -1;
    }
    strcpy(sz, szText);
    return 0;
}
